// The helpers that keep save files below their download folder, on real files.
#include "BeneathPath.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <optional>
#include <string>

namespace {

TEST(BeneathPath, PartBelowTheDownloadFolder) {
    const struct {
        const char *folder;
        const char *path;
        std::optional<std::string> below;
    } rows[] = {
        {"/d/dl", "/d/dl/a/x.bin", "a/x.bin"},
        {"/d/dl/", "/d/dl/x.bin", "x.bin"},
        {"/", "/x.bin", "x.bin"},
        {"/d/dl", "/d/dl2/x.bin", std::nullopt}, // a sibling that shares the prefix
        {"/d/dl", "/d/dl", std::nullopt},
        {"/d/dl", "/d/dl/", ""}, // below, and then refused by the path screening
        {"", "/x.bin", std::nullopt},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.folder) + " " + row.path);
        const auto below = beneath::pathBelow(row.folder, row.path);
        EXPECT_EQ(below ? std::optional<std::string>(std::string(*below)) : std::nullopt, row.below);
    }
    EXPECT_FALSE(beneath::relativePathProblem("").empty());
}

TEST(BeneathPath, RemovingATreeRemovesALinkButNotWhatItPointsTo) {
    QTemporaryDir root;
    QDir(root.path()).mkpath("outside");
    QFile outsideFile(root.filePath("outside/keep.bin"));
    ASSERT_TRUE(outsideFile.open(QIODevice::WriteOnly));
    outsideFile.close();
    QDir(root.path()).mkpath("side/inner");
    ASSERT_TRUE(QFile::link(root.filePath("outside"), root.filePath("side/inner/link")));
    ASSERT_TRUE(QFile::link(root.filePath("outside"), root.filePath("linked")));

    const beneath::Opened folder = beneath::openDownloadFolder(root.path().toStdString());
    ASSERT_TRUE(folder) << folder.error;
    EXPECT_TRUE(beneath::removeTree(folder.fd.get(), "side"));
    EXPECT_TRUE(beneath::removeTree(folder.fd.get(), "linked"));

    EXPECT_FALSE(QFileInfo::exists(root.filePath("side")));
    EXPECT_FALSE(QFileInfo(root.filePath("linked")).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(root.filePath("outside/keep.bin")));
}

} // namespace
