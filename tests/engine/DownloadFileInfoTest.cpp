/*
 * Checks the JSON form of a download item, its status rules and the texts shown for sizes, speeds
 * and queue counts. The codec tests start from sampleItem(), whose fields are picked to be hard to
 * encode, and turn it into bytes with encodeDownloadList() or into an object with toJson(). Those
 * bytes, whole, altered or cut up, go back through the list decoder, and a second decoder over
 * Qt's JSON tree serves as its reference. The text tests pin exact strings, one of them under a
 * decimal-comma locale that is process-wide state and has to be undone before the test ends.
 */
#include "engine/DownloadFileInfo.h"
#include "engine/DownloadTexts.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdio>

using engine::decodeDownloadList;
using engine::DownloadFileInfo;
using engine::downloadItemJson;
using engine::DownloadListDecoder;
using engine::DownloadStatus;
using engine::downloadStatusFromRaw;
using engine::encodeDownloadList;
using engine::formatByteSize;
using engine::formatTransferSpeed;
using engine::isPending;
using engine::QueueCounts;

namespace {

// Quotes, a backslash, a newline, a tab and Korean text exercise the escaping and the UTF-8
// output; the size does not fit 32 bits. The speed is a multiple of 1/8, so binary floating point
// holds it exactly and a comparison after decoding needs no tolerance.
DownloadFileInfo sampleItem() {
    DownloadFileInfo item;
    item.fileName = QStringLiteral("여행기 \"1\".avi");
    item.fileDir = QStringLiteral("영화/2026/");
    item.serverFileName = QStringLiteral("abc_movie.avi");
    item.localSavePath = QStringLiteral("/tmp/d/영화/2026/여행기 \"1\".avi");
    item.size = 5'000'000'000;
    item.currentSize = 1234;
    item.bbsIndex = 77;
    item.fileIndex = 9'007'199'254'740'993; // beyond a double's exact range
    item.userID = QStringLiteral("tester");
    item.userPW = QStringLiteral("p\\w\n\t");
    item.speed = 1536.125;
    item.status = DownloadStatus::ITEM_STATE_DEFER;
    item.reDownCount = 5;
    return item;
}

// The default-constructed second item shows that empty strings and untouched fields survive too,
// and that the items keep their order.
TEST(DownloadFileInfoTest, ListRoundTripKeepsEveryField) {
    const QList<DownloadFileInfo> items{sampleItem(), DownloadFileInfo{}};
    const auto decoded = decodeDownloadList(encodeDownloadList(items));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, items);
}

// Ties the two ways of writing an item together: encodeDownloadList() produces text, toJson() a
// tree, and parsing the text has to give that same tree. A field added to one of them alone fails
// here.
TEST(DownloadFileInfoTest, EncodedItemIsWhatTheJsonTreeWrites) {
    const QJsonDocument written = QJsonDocument::fromJson(encodeDownloadList({sampleItem()}));
    ASSERT_TRUE(written.isArray());
    EXPECT_EQ(written.array().first().toObject(), sampleItem().toJson());
}

// The stored bytes of an item: UTF-8 of every kind of length, escapes for quotes, backslashes and
// control characters, '?' for an unpaired surrogate, integers beyond a double's range, and speeds.
TEST(DownloadFileInfoTest, EncodedItemKeepsItsStoredBytes) {
    DownloadFileInfo item = sampleItem();
    // 0xD800 is followed by x instead of a low surrogate, and 0xDC00 has no high surrogate before
    // it, so each one becomes a '?' while the proper pair of the emoji stays four UTF-8 bytes.
    item.fileDir = QString::fromUtf8("caf\xc3\xa9/\xf0\x9f\x8e\xac/") + QChar(0xD800) + u'x' + QChar(0xDC00);
    // The literal is split because a hex escape takes as many hex digits as follow it: written in
    // one piece, \x01b would be one character, 0x1b, and the b would be lost.
    item.serverFileName = QStringLiteral("a\x01"
                                         "b\x1f"
                                         "c\x7f");
    item.currentSize = -1234;
    item.userID.clear();
    EXPECT_EQ(
        encodeDownloadList({item}),
        QByteArray(
            R"([{"fileName":"여행기 \"1\".avi","fileDir":"café/🎬/?x?","serverFileName":"a\u0001b\u001fc)"
            "\x7f"
            R"(","localSavePath":"/tmp/d/영화/2026/여행기 \"1\".avi","size":5000000000,)"
            R"("currentSize":-1234,"bbsIndex":77,"fileIndex":9007199254740993,"userID":"",)"
            R"("userPW":"p\\w\u000a\u0009","speed":1536.125,"status":7,"reDownCount":5}])"));
    // Negative zero and infinity are both stored as 0, since JSON has no form for infinity. A
    // large value keeps its exponent with the plus sign.
    const struct {
        double speed;
        const char *text;
    } speeds[] = {{0, "0"}, {-0.0, "0"}, {100, "100"}, {0.1, "0.1"}, {1e21, "1e+21"}, {qInf(), "0"}};
    for (const auto &c : speeds) {
        DownloadFileInfo plain;
        plain.speed = c.speed;
        // The comma after the number anchors its end; without it the expected 0 would also match a
        // stored 0.1.
        EXPECT_TRUE(downloadItemJson(plain).contains(QByteArray(R"("speed":)") + c.text + ',')) << c.text;
    }
}

struct BadItem {
    const char *name;
    const char *key;
    QJsonValue value; // undefined removes the key
};
// googletest finds this overload by argument-dependent lookup and prints the case's name instead
// of the raw bytes of the struct.
void PrintTo(const BadItem &testCase, std::ostream *out) {
    *out << testCase.name;
}

class DownloadFileInfoRejects : public ::testing::TestWithParam<BadItem> {};

// Starts from a valid object and spoils one key, so a refusal can only come from that key.
TEST_P(DownloadFileInfoRejects, ItemAndTheWholeList) {
    QJsonObject object = sampleItem().toJson();
    if (GetParam().value.isUndefined())
        object.remove(QLatin1String(GetParam().key));
    else
        object.insert(QLatin1String(GetParam().key), GetParam().value);
    EXPECT_FALSE(DownloadFileInfo::fromJson(object));

    // The spoiled item comes second, after a good one: the decoder must refuse the list as a whole
    // and not return the items read before the error.
    const QJsonArray list{sampleItem().toJson(), object};
    EXPECT_FALSE(decodeDownloadList(QJsonDocument(list).toJson()));
}

// Status 8 and -1 lie just outside the accepted 0 to 7. QJsonValue() is a JSON null, which is a
// present key of the wrong type, while Undefined takes the key away; both are refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadFileInfoRejects,
    ::testing::Values(BadItem{"status8", "status", 8}, BadItem{"statusMinus1", "status", -1},
                      BadItem{"statusText", "status", QStringLiteral("1")},
                      BadItem{"missingUserPW", "userPW", QJsonValue(QJsonValue::Undefined)},
                      BadItem{"sizeAsText", "size", QStringLiteral("10")},
                      BadItem{"fractionalSize", "size", 1.5}, BadItem{"nameNull", "fileName", QJsonValue()},
                      BadItem{"speedText", "speed", QStringLiteral("1.0")}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

// The list decoder reads the text without a JSON tree; it must take and refuse exactly what the item
// decoder over Qt's JSON tree does.
std::optional<QList<DownloadFileInfo>> decodedThroughTree(const QByteArray &json) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    // A top-level object parses without error, so the array check is needed to refuse it as well.
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    QList<DownloadFileInfo> items;
    for (const QJsonValue &value : document.array()) {
        // Anything in the array that is not an object counts as a bad item, and one bad item gives
        // up the entire list.
        auto item = value.isObject() ? DownloadFileInfo::fromJson(value.toObject()) : std::nullopt;
        if (!item)
            return std::nullopt;
        items.append(*item);
    }
    return items;
}

TEST(DownloadFileInfoTest, ListDecoderAgreesWithTheJsonTree) {
    // The encoded list is one item in brackets; taking a character off both ends leaves the bare
    // object.
    const QByteArray item = encodeDownloadList({sampleItem()}).mid(1).chopped(1);
    const QByteArray body = item.mid(1).chopped(1); // the members without their braces
    // Several texts add a key that body already holds, such as size, so both decoders must settle
    // on the same one of the duplicates. No text is marked valid or not: the tree's verdict is the
    // expectation, for instance for 5.0 or 5e2 as an integer, for 05, and for a raw tab inside a
    // string.
    const QByteArray texts[] = {
        "[]",
        " [ ] ",
        "[" + item + "," + item + "]",
        " [\n\t" + item + " ]\r\n",
        "[{\"extra\":{\"a\":[1,2.5e3,true,null,\"x\\u0041\"]}," + body + "}]",
        "[{" + body + ",\"size\":5.0}]",
        "[{" + body + ",\"size\":5e2}]",
        "[{" + body + ",\"size\":-0}]",
        "[{" + body + ",\"size\":5.5}]",
        "[{" + body + ",\"size\":\"5\"}]",
        "[{" + body + ",\"size\":05}]",
        "[{" + body + ",\"fileName\":\"a\\\"b\\u00e9\\ud55c\\n\"}]",
        "[{" + body + ",\"fileNam\\u0065\":\"c\"}]",
        "[{" + body + ",\"speed\":-1.25e-3}]",
        "[{" + body + ",\"speed\":1.}]",
        "[{" + body + ",\"status\":9}]",
        "[{" + body + ",\"userID\":\"a\tb\"}]",
        "[{" + body + ",\"userID\":\"\\x\"}]",
        "[" + item + ",]",
        "[" + item + "] x",
        "[" + item,
        "{" + body + "}",
        "[1]",
        "",
        "[{}]",
        "[{" + body + ",}]",
        "[{" + body + ",\"k\":tru}]",
    };
    for (const QByteArray &text : texts) {
        const auto expected = decodedThroughTree(text);
        const auto decoded = decodeDownloadList(text);
        // Compared before the values, so that a text taken by one decoder and refused by the other
        // fails here and is not passed over by the condition below.
        EXPECT_EQ(decoded.has_value(), expected.has_value()) << text.toStdString();
        if (decoded && expected) {
            EXPECT_EQ(*decoded, *expected) << text.toStdString();
        }
    }
}

// Cut anywhere into two or three pieces, a text decodes exactly as it does whole.
TEST(DownloadFileInfoTest, PiecewiseListDecodingAgreesAtEverySplit) {
    const QByteArray item = encodeDownloadList({sampleItem()}).mid(1).chopped(1);
    const QByteArray body = item.mid(1).chopped(1);
    // The valid flag pins the verdict for the whole text. Without it, a decoder that refused
    // everything would still agree with itself at each split.
    const struct {
        QByteArray text;
        bool valid;
    } cases[] = {
        {"[" + item + " ,\n" + item + "] ", true},
        {"[{" + body + ",\"fileName\":\"\xed\x95\x9c\xea\xb8\x80\"}]", true},
        {" [ ]", true},
        {"[{" + body + ",\"fileName\":\"\xed\x95\"}]", false}, // UTF-8 cut short
        {"[" + item + "," + item + "\xff]", false},
        {"[" + item + "," + item, false},
        {"[" + item + "],", false},
        {"[" + item + "," + item.chopped(1) + "]", false},
    };
    for (const auto &c : cases) {
        const auto whole = decodeDownloadList(c.text);
        ASSERT_EQ(whole.has_value(), c.valid) << c.text.toStdString();
        // Runs from 0 up to and including the size, so empty first and last pieces are covered, as
        // are cuts inside escapes, numbers and multi-byte characters.
        for (qsizetype first = 0; first <= c.text.size(); ++first) {
            // The first choice leaves the last piece empty, which makes two pieces. The second
            // makes a middle piece of at most three bytes: for the four bytes of " [ ]" and first
            // = 0, the pieces are "", " [ " and "]".
            for (const qsizetype second : {c.text.size(), std::min(c.text.size(), first + 3)}) {
                DownloadListDecoder decoder;
                decoder.add(c.text.left(first));
                decoder.add(c.text.mid(first, second - first));
                decoder.add(c.text.mid(second));
                // What add() reports is not looked at, so an error met in an early piece must
                // still show in finish() after more pieces were added.
                EXPECT_EQ(decoder.finish(), whole)
                    << c.text.toStdString() << " split at " << first << ", " << second;
            }
        }
    }
}

TEST(DownloadFileInfoTest, StatusesOutsideZeroToSevenAreNone) {
    // One step past both ends of the range, to catch a bound that is off by one.
    for (qint64 raw = -1; raw <= 8; ++raw)
        EXPECT_EQ(downloadStatusFromRaw(raw).has_value(), raw >= 0 && raw <= 7) << raw;
    // A stopped or deferred item is still pending, so a later run takes it up again; cancelled,
    // failed and complete ones are left alone.
    EXPECT_TRUE(isPending(DownloadStatus::ITEM_STATE_STOP));
    EXPECT_TRUE(isPending(DownloadStatus::ITEM_STATE_DEFER));
    EXPECT_TRUE(isPending(DownloadStatus::ITEM_STATE_CONNECT));
    EXPECT_FALSE(isPending(DownloadStatus::ITEM_STATE_CANCEL));
    EXPECT_FALSE(isPending(DownloadStatus::ITEM_STATE_ERROR));
    EXPECT_FALSE(isPending(DownloadStatus::ITEM_STATE_COMPLETE));
}

TEST(DownloadTextsTest, SizesAndSpeeds) {
    // The unit changes only above 1024, not at it: 1024 stays 1024.0Byte and 1025 becomes 1.0KB.
    // Zero has its own form without a decimal, and a negative size keeps its sign.
    const std::pair<qint64, const char *> sizes[] = {
        {0, "0Byte"},          {1, "1.0Byte"},           {1023, "1023.0Byte"},
        {1024, "1024.0Byte"},  {1025, "1.0KB"},          {1536, "1.5KB"},
        {1 << 20, "1024.0KB"}, {(1 << 20) + 1, "1.0MB"}, {1LL << 30, "1024.0MB"},
        {5LL << 40, "5.0TB"},  {-5, "-5.0Byte"}};
    for (const auto &[bytes, text] : sizes)
        EXPECT_EQ(formatByteSize(bytes), QLatin1String(text)) << bytes;
    // Speeds are given in KB/s, so 1536 reads as 1.5MB/s. A speed of 0.5 shows as 0.0KB/s, not as
    // 0.5.
    const std::pair<double, const char *> speeds[] = {
        {0.5, "0.0KB/s"}, {1, "1.0KB/s"}, {1024, "1024.0KB/s"}, {1536, "1.5MB/s"}};
    for (const auto &[speed, text] : speeds)
        EXPECT_EQ(formatTransferSpeed(speed), QLatin1String(text)) << speed;
}

// The application takes the C library's locale from the environment; its number texts must not follow.
TEST(DownloadTextsTest, PointWhateverTheLocale) {
    QTemporaryDir dir;
    if (!makeDecimalCommaLocale(dir.path()))
        GTEST_SKIP() << "localedef cannot make a German locale here";
    qputenv("LOCPATH", QFile::encodeName(dir.path()));
    ASSERT_TRUE(std::setlocale(LC_ALL, decimalCommaLocaleName));
    // Proves that the C library really prints a comma now; otherwise the checks below could pass
    // without having tested anything.
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    EXPECT_STREQ(probe, "1,5") << "the locale is in force";
    // The texts have to be made while the locale is in force; they are compared after it has been
    // put back.
    const QString texts[] = {formatByteSize(1536), formatTransferSpeed(1536), engine::oneDecimalText(99.95),
                             engine::oneDecimalText(0.25)};
    // Locale and environment belong to the whole process, so leaving them set would change the
    // tests that run afterwards.
    std::setlocale(LC_ALL, "C");
    qunsetenv("LOCPATH");
    EXPECT_EQ(texts[0], QStringLiteral("1.5KB"));
    EXPECT_EQ(texts[1], QStringLiteral("1.5MB/s"));
    // The double nearest to 99.95 lies slightly above it and rounds up to 100.0, while 0.25 is an
    // exact tie and goes to the even digit, 0.2.
    EXPECT_EQ(texts[2], QStringLiteral("100.0")) << "rounded like %.1f";
    EXPECT_EQ(texts[3], QStringLiteral("0.2")) << "rounded like %.1f";
}

TEST(DownloadTextsTest, CountsLineByStateAndTimeLeft) {
    using S = DownloadStatus;
    constexpr qint64 MiB = 1024 * 1024;
    const auto item = [](S status, qint64 size, qint64 received, double speed = 0) {
        DownloadFileInfo info;
        info.status = status;
        info.size = size;
        info.currentSize = received;
        info.speed = speed;
        return info;
    };
    // States with no items are left out of the line. A time left appears once something is
    // transferring: 1.75 MiB at 1 MiB/s is 1.75 s, shown as 2 seconds. 100 MiB at 10 KiB/s is
    // 10240 s, or 2 h 50 min 40 s, and the seconds are dropped beside hours. At a speed of 0.5 the
    // text says that the time is still being worked out.
    const struct {
        const char *name;
        QList<DownloadFileInfo> items;
        const char *text;
    } cases[] = {
        {"empty", {}, "전체 0"},
        {"idle",
         {item(S::ITEM_STATE_WAIT, MiB, 0), item(S::ITEM_STATE_COMPLETE, MiB, MiB),
          item(S::ITEM_STATE_WAIT, MiB, 0)},
         "전체 3 · 완료 1 · 대기중 2"},
        {"bothFailureStatesAreOneText",
         {item(S::ITEM_STATE_ERROR, MiB, 0), item(S::ITEM_STATE_DEFER, MiB, 0),
          item(S::ITEM_STATE_STOP, MiB, 0), item(S::ITEM_STATE_CANCEL, MiB, 0)},
         "전체 4 · 중지 1 · 취소 1 · 에러 2"},
        // 768 KiB of the running file and 1 MiB waiting, at 1 MiB/s; finished items count for nothing.
        {"seconds",
         {item(S::ITEM_STATE_TRANS, MiB, MiB / 4, 1024), item(S::ITEM_STATE_WAIT, MiB, 0),
          item(S::ITEM_STATE_ERROR, 50 * MiB, 0), item(S::ITEM_STATE_COMPLETE, 50 * MiB, 50 * MiB)},
         "전체 4 · 완료 1 · 대기중 1 · 전송중 1 · 에러 1 · 남은 시간 약 2초"},
        {"hours",
         {item(S::ITEM_STATE_TRANS, 100 * MiB, 0, 10)},
         "전체 1 · 전송중 1 · 남은 시간 약 2시간 50분"},
        {"minutes",
         {item(S::ITEM_STATE_TRANS, 200 * MiB, 0, 1024)},
         "전체 1 · 전송중 1 · 남은 시간 약 3분 20초"},
        {"noSpeedYet",
         {item(S::ITEM_STATE_TRANS, MiB, 0, 0.5), item(S::ITEM_STATE_CONNECT, MiB, 0)},
         "전체 2 · 연결중 1 · 전송중 1 · 남은 시간 계산 중"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(QueueCounts::of(c.items).text(), QString::fromUtf8(c.text)) << c.name;
}

} // namespace
