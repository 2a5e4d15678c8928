// The helpers that keep save files below their download folder, on real files.
#include "transfer/common/BeneathPath.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <optional>
#include <string>

namespace beneath = transfer::beneath;

namespace {

TEST(BeneathPath, PartBelowTheDownloadFolder) {
    const struct {
        const char *folder;
        const char *path;
        // What follows the folder and its slash, without a leading slash; nullopt when the path
        // does not go below the folder. An empty folder contains nothing, not even an absolute
        // path.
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
    // A non-empty text names the problem, so the empty rest that "/d/dl/" leaves above is still
    // turned down.
    EXPECT_FALSE(beneath::relativePathProblem("").empty());
}

TEST(BeneathPath, RemovingFilesRemovesALinkButNotWhatItPointsToNorAFolder) {
    QTemporaryDir root;
    QDir(root.path()).mkpath("outside");
    QFile outsideFile(root.filePath("outside/keep.bin"));
    ASSERT_TRUE(outsideFile.open(QIODevice::WriteOnly));
    outsideFile.close();
    // Makes side as well, which must exist before seg-0 is opened; inner is the real folder that
    // has to survive.
    QDir(root.path()).mkpath("side/inner");
    QFile own(root.filePath("side/seg-0"));
    ASSERT_TRUE(own.open(QIODevice::WriteOnly));
    own.close();
    // Both links lead outside, one to a folder and one to a file, so following either would
    // endanger keep.bin.
    ASSERT_TRUE(QFile::link(root.filePath("outside"), root.filePath("side/link")));
    ASSERT_TRUE(QFile::link(root.filePath("outside/keep.bin"), root.filePath("side/fileLink")));

    const beneath::Opened folder = beneath::openDownloadFolder(root.filePath("side").toStdString());
    ASSERT_TRUE(folder) << folder.error;
    // The filter lets through all names but the dot entries, so it is removeFiles itself that must
    // spare inner.
    beneath::removeFiles(folder.fd.get(),
                         [](const std::string &name) { return name != "." && name != ".."; });

    // QDir::System also lists broken links, so a link left behind would show even without its
    // target.
    EXPECT_EQ(QDir(root.filePath("side")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
              QStringList{"inner"});
    EXPECT_TRUE(QFileInfo::exists(root.filePath("outside/keep.bin")));
}

} // namespace
