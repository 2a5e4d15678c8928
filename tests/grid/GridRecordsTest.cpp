/*
 * Checks the JSON records exchanged with the fast-download library on their own, with no library
 * loaded. The start record is written by the client and is read back here with Qt's JSON parser,
 * while status and start result are parsed from literal texts. The two readers differ in
 * strictness: a status needs all of its members, a start result only its error code.
 */
#include "transfer/GridRecords.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

using transfer::mGridDownloadStartResult;
using transfer::mGridDownloadStatusInfo;
using transfer::mGridStartDownloadData;

namespace {

TEST(GridRecordsTest, StartRecordWritesEveryMemberAsAString) {
    mGridStartDownloadData record;
    record.site = QStringLiteral("tessarin");
    record.index = QStringLiteral("42");
    record.filesize = QStringLiteral("512");
    // Quotes and Korean letters have to be escaped or encoded on writing and come back unchanged
    // on reading.
    record.localfilename = QStringLiteral("/d/영화 \"1\".mp4");
    const QByteArray json = record.toJson().value();
    EXPECT_FALSE(json.contains("\": ") || json.contains(", \"")) << "compact text";

    const QJsonObject object = QJsonDocument::fromJson(json).object();
    // Only four members were set, so a count of ten shows that unset ones are written as well, as
    // empty strings and not as null.
    EXPECT_EQ(object.size(), 10);
    for (auto it = object.begin(); it != object.end(); ++it)
        EXPECT_TRUE(it.value().isString()) << it.key().toStdString();
    EXPECT_EQ(object.value(QStringLiteral("index")), QStringLiteral("42"));
    EXPECT_EQ(object.value(QStringLiteral("filesize")), QStringLiteral("512"));
    EXPECT_EQ(object.value(QStringLiteral("user_name")), QString());
    EXPECT_EQ(object.value(QStringLiteral("user_pwd")), QString());
    EXPECT_EQ(object.value(QStringLiteral("localfilename")), record.localfilename);
}

constexpr const char *fullStatus =
    R"({"state":2,"index":"7","filesize":100,"speed":12,"current_file_size":40,"receive_size":30})";

TEST(GridRecordsTest, StatusReadsAllMembersAndIgnoresExtras) {
    const auto status = mGridDownloadStatusInfo::fromJson(
        R"({"state":2,"index":"7","filesize":100,"speed":12,"current_file_size":40,"receive_size":30,"name":"x"})");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, 2);
    EXPECT_EQ(status->index, QStringLiteral("7"));
    EXPECT_EQ(status->filesize, 100);
    EXPECT_EQ(status->speed, 12);
    EXPECT_EQ(status->current_file_size, 40);
    EXPECT_EQ(status->receive_size, 30);
}

// Each text breaks one rule: the index is a number, receive_size is missing, the state is null, a
// fraction or a string, the file size 1e30 exceeds a 64-bit integer, the top level is an array, or
// there is no text. No partly filled record may come out.
TEST(GridRecordsTest, StatusFailsAsAWholeOnAnyBreach) {
    const char *broken[] = {
        R"({"state":2,"index":7,"filesize":100,"speed":12,"current_file_size":40,"receive_size":30})",
        R"({"state":2,"index":"7","filesize":100,"speed":12,"current_file_size":40})",
        R"({"state":null,"index":"7","filesize":100,"speed":12,"current_file_size":40,"receive_size":30})",
        R"({"state":2.5,"index":"7","filesize":100,"speed":12,"current_file_size":40,"receive_size":30})",
        R"({"state":"2","index":"7","filesize":100,"speed":12,"current_file_size":40,"receive_size":30})",
        R"({"state":2,"index":"7","filesize":1e30,"speed":12,"current_file_size":40,"receive_size":30})",
        R"([1,2])",
        "",
    };
    // Shows that the unbroken text is accepted, so the refusals below come from the one change in
    // each.
    ASSERT_TRUE(mGridDownloadStatusInfo::fromJson(fullStatus));
    for (const char *text : broken)
        EXPECT_FALSE(mGridDownloadStatusInfo::fromJson(text)) << text;
}

// A null subtitle is read like a missing one, but a localfile of the wrong type fails the whole
// record. An error of 5 still parses: whether the code means a started transfer is left to the
// reader of the record.
TEST(GridRecordsTest, StartResultNeedsOnlyError) {
    const auto minimal = mGridDownloadStartResult::fromJson(R"({"error":0})");
    ASSERT_TRUE(minimal);
    EXPECT_TRUE(minimal->localfile.isEmpty());
    EXPECT_TRUE(minimal->subtitle.isEmpty());
    const auto full = mGridDownloadStartResult::fromJson(R"({"error":5,"localfile":"/d/a","subtitle":null})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->error, 5);
    EXPECT_EQ(full->localfile, QStringLiteral("/d/a"));
    EXPECT_FALSE(mGridDownloadStartResult::fromJson(R"({"localfile":"/d/a"})"));
    EXPECT_FALSE(mGridDownloadStartResult::fromJson(R"({"error":0,"localfile":3})"));
}

} // namespace
