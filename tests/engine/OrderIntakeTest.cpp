/*
 * Follows a download order from its JSON text to items in the queue. The free helpers write order
 * text and form-encoded file descriptions, which the first tests hand straight to OrderIntake's
 * static steps for building one item and arranging a list. The fixture tests run the whole path:
 * intakeOrder reads the order, asks the test service to describe files that are not queued yet,
 * and adds the accepted ones to the harness's manager. The answer is asynchronous, so a test sets
 * the service's reply first, sends the order, then waits or pumps events before it looks at the
 * queue.
 */
#include "engine/OrderIntake.h"
#include "protocol/ServiceText.h"
#include "support/EngineHarness.h"
#include "support/MiniService.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using engine::DownloadFileInfo;
using engine::DownloadStatus;
using engine::OrderIntake;
using protocol::decodeOrder;
using protocol::encodeServiceText;
using protocol::FireDownloadData;
using protocol::ResFileInfoDetail;

namespace {

// The service's form encoding of a name: CP949 bytes, "+" for a space, every other byte escaped.
QString formEncoded(const QString &text) {
    // A plus sign in a name has to stay apart from an encoded space, so it is escaped: "a b+c.avi"
    // becomes "a+b%2Bc.avi". The slash in a folder becomes %2F in the same way.
    const QByteArray bytes = encodeServiceText(text).value();
    QString out;
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        // isalnum is defined only for EOF and values an unsigned char can hold, hence u and not c,
        // which is negative for high bytes where char is signed.
        if (std::isalnum(u) || c == '.' || c == '-' || c == '_')
            out += QLatin1Char(c);
        else if (c == ' ')
            out += QLatin1Char('+');
        else
            out += QStringLiteral("%%1").arg(u, 2, 16, QLatin1Char('0')).toUpper();
    }
    return out;
}

// Both numbers are passed as text so that forms such as "007", "+2" or "12a" reach the reader
// exactly as a test writes them.
QJsonObject orderedFile(const QString &fileno, const QString &bbsHo) {
    QJsonObject file;
    for (const char *key : {"path", "userid", "hash", "downchk", "mureka_log", "cooperation_idx", "price",
                            "uploader", "chkadmin", "title", "code_cate2", "content_id"})
        file.insert(QLatin1String(key), QStringLiteral("x"));
    file.insert(QStringLiteral("fileno"), fileno);
    file.insert(QStringLiteral("bbs_ho"), bbsHo);
    return file;
}

// QJsonObject writes its keys sorted, so the text runs code, fileinfo, userid, userpw whatever the
// order here. The test that inserts a second list relies on fileinfo coming before the outer
// userid.
QString orderText(const QList<std::pair<QString, QString>> &files) {
    QJsonArray list;
    for (const auto &[fileno, bbsHo] : files)
        list.append(orderedFile(fileno, bbsHo));
    return QString::fromUtf8(
        QJsonDocument(QJsonObject{{QStringLiteral("code"), QStringLiteral("REQ_DOWNLOAD")},
                                  {QStringLiteral("userid"), QStringLiteral("tester")},
                                  {QStringLiteral("userpw"), QStringLiteral("pw")},
                                  {QStringLiteral("fileinfo"), list}})
            .toJson(QJsonDocument::Compact));
}

FireDownloadData order(const QList<std::pair<QString, QString>> &files) {
    return decodeOrder(orderText(files)).value();
}

// Name and folder are encoded, while temp_name is plain "t_" plus the number, so serverFileName
// shows which description an item came from. For bytes that are not valid text, use withRawFolder
// or fill ResFileInfoDetail by hand.
ResFileInfoDetail described(const QString &fileno, const QString &name, const QString &folder,
                            qint64 size = 100) {
    return ResFileInfoDetail{fileno, formEncoded(name), QStringLiteral("t_") + fileno, QString::number(size),
                             formEncoded(folder)};
}

// The name holds a space and a plus sign, so a decoder that treats the two alike fails here.
// Leading zeros go from the ordered number, "0012" giving 12. The path is the base, a slash, the
// folder with its own trailing slash, then the name.
TEST(OrderIntakeItems, PathJoinsBaseFolderAndNameAndDecodesFormText) {
    const auto built = OrderIntake::buildItem(
        described(QStringLiteral("7"), QStringLiteral("a b+c.avi"), QStringLiteral("영화/신작/")),
        order({{QStringLiteral("7"), QStringLiteral("0012")}}), QStringLiteral("/base"));
    ASSERT_TRUE(built);
    EXPECT_EQ(built->fileName, QStringLiteral("a b+c.avi"));
    EXPECT_EQ(built->fileDir, QStringLiteral("영화/신작/"));
    EXPECT_EQ(built->localSavePath, QStringLiteral("/base/영화/신작/a b+c.avi"));
    EXPECT_EQ(built->bbsIndex, 12);
    EXPECT_EQ(built->fileIndex, 7);
    EXPECT_EQ(built->serverFileName, QStringLiteral("t_7"));
    EXPECT_EQ(built->userPW, QStringLiteral("pw"));
    EXPECT_EQ(built->status, DownloadStatus::ITEM_STATE_WAIT);

    const auto noFolder =
        OrderIntake::buildItem(described(QStringLiteral("7"), QStringLiteral("x.avi"), QString()),
                               order({{QStringLiteral("7"), QStringLiteral("1")}}), QStringLiteral("/base"));
    ASSERT_TRUE(noFolder);
    EXPECT_EQ(noFolder->localSavePath, QStringLiteral("/base/x.avi"));
}

struct SkippedEntry {
    const char *name;
    ResFileInfoDetail entry;
};
void PrintTo(const SkippedEntry &testCase, std::ostream *out) {
    *out << testCase.name;
}

class OrderIntakeSkips : public ::testing::TestWithParam<SkippedEntry> {};

// The order names file "007", and the cases use that same text except the one meant to mismatch. A
// new case has to keep it as well, otherwise buildItem turns the entry down for its number and the
// test passes without reaching the intended defect.
TEST_P(OrderIntakeSkips, EntryThatMustNotBeQueued) {
    EXPECT_FALSE(OrderIntake::buildItem(
        GetParam().entry, order({{QStringLiteral("007"), QStringLiteral("1")}}), QStringLiteral("/base")));
}

// The folder is taken as already encoded, so %00 or %FF reaches the decoder as written;
// formEncoded would turn the percent sign itself into %25.
ResFileInfoDetail withRawFolder(QString folder) {
    auto entry = described(QStringLiteral("007"), QStringLiteral("x.avi"), QString());
    entry.folder_name = std::move(folder);
    return entry;
}

// parentAcrossFolderAndName joins "a/." and "./y.avi" into a/../y.avi, so the check has to see the
// joined path and not just its two parts. nameOverNameMax is 256 bytes where Linux allows 255.
// pathOverPathMax repeats 200 letters and a slash 21 times, 4221 characters, which passes the
// 4096-byte path limit while each component stays within the name limit. "1e3" is a number to a
// floating-point parser but not a plain byte count.
INSTANTIATE_TEST_SUITE_P(
    Cases, OrderIntakeSkips,
    ::testing::Values(
        SkippedEntry{"canonicalTextDoesNotMatch",
                     described(QStringLiteral("7"), QStringLiteral("x.avi"), QString())},
        SkippedEntry{"parentFolder",
                     described(QStringLiteral("007"), QStringLiteral("x.avi"), QStringLiteral("../x/"))},
        SkippedEntry{"parentAcrossFolderAndName",
                     described(QStringLiteral("007"), QStringLiteral("./y.avi"), QStringLiteral("a/."))},
        SkippedEntry{"dotName", described(QStringLiteral("007"), QStringLiteral("."), QString())},
        SkippedEntry{"folderAndDotName",
                     described(QStringLiteral("007"), QStringLiteral("."), QStringLiteral("a/"))},
        SkippedEntry{"dotFolder",
                     described(QStringLiteral("007"), QStringLiteral("x.avi"), QStringLiteral("./"))},
        SkippedEntry{"emptyComponent",
                     described(QStringLiteral("007"), QStringLiteral("x.avi"), QStringLiteral("a//"))},
        SkippedEntry{"nameOverNameMax", described(QStringLiteral("007"), QString(256, u'n'), QString())},
        SkippedEntry{"pathOverPathMax", described(QStringLiteral("007"), QStringLiteral("x.avi"),
                                                  QString(200, u'd').append(u'/').repeated(21))},
        SkippedEntry{"nulInName", withRawFolder(QStringLiteral("%00"))},
        SkippedEntry{"controlCharacter", withRawFolder(QStringLiteral("a%1B/"))},
        SkippedEntry{"notCodePage949", withRawFolder(QStringLiteral("%FF/"))},
        SkippedEntry{"nameNotCodePage949", ResFileInfoDetail{QStringLiteral("007"), QStringLiteral("%FF.avi"),
                                                             QString(), QStringLiteral("1"), QString()}},
        SkippedEntry{"emptyName", ResFileInfoDetail{QStringLiteral("007"), QString(), QString(),
                                                    QStringLiteral("1"), QString()}},
        SkippedEntry{"sizeNotANumber", ResFileInfoDetail{QStringLiteral("007"), QStringLiteral("x.avi"),
                                                         QString(), QStringLiteral("1e3"), QString()}}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

// The size on disk is compared with the described size: 100 of 100 bytes is complete, 40 of 100
// waits with 40 as the point reached, and an absent file waits at 0. A described size of 0 is
// complete even with no file there, as empty.bin is not created here.
TEST(OrderIntakeItems, FileAlreadyOnDiskDecidesTheState) {
    QTemporaryDir dir;
    writeFileBytes(dir.path() + QStringLiteral("/whole.bin"), QByteArray(100, 'a'));
    writeFileBytes(dir.path() + QStringLiteral("/part.bin"), QByteArray(40, 'a'));
    // Neither a folder (whose size is that of its entries) nor a link to a whole file is a complete file.
    QDir(dir.path()).mkdir(QStringLiteral("folder.bin"));
    // The target is a full 100-byte file, so a check that followed the link would report it
    // complete.
    QFile::link(dir.path() + QStringLiteral("/whole.bin"), dir.path() + QStringLiteral("/link.bin"));
    const auto ordered = order({{QStringLiteral("1"), QStringLiteral("1")}});
    const struct {
        const char *name;
        qint64 size;
        DownloadStatus status;
        qint64 currentSize;
    } cases[] = {{"whole.bin", 100, DownloadStatus::ITEM_STATE_COMPLETE, 100},
                 {"part.bin", 100, DownloadStatus::ITEM_STATE_WAIT, 40},
                 {"absent.bin", 100, DownloadStatus::ITEM_STATE_WAIT, 0},
                 {"folder.bin", 1, DownloadStatus::ITEM_STATE_WAIT, 0},
                 {"link.bin", 100, DownloadStatus::ITEM_STATE_WAIT, 0},
                 {"empty.bin", 0, DownloadStatus::ITEM_STATE_COMPLETE, 0}};
    for (const auto &c : cases) {
        const auto built = OrderIntake::buildItem(
            described(QStringLiteral("1"), QLatin1String(c.name), QString(), c.size), ordered, dir.path());
        ASSERT_TRUE(built) << c.name;
        EXPECT_EQ(built->status, c.status) << c.name;
        EXPECT_EQ(built->currentSize, c.currentSize) << c.name;
    }
}

TEST(OrderIntakeItems, SubtitlesGoAheadOfTheirVideos) {
    const struct {
        QStringList built;
        QStringList arranged;
    } cases[] = {
        {{"a.avi", "b.avi", "b.smi", "a.smi"}, {"a.smi", "b.smi", "b.avi", "a.avi"}},
        {{"a.smi", "a.avi"}, {"a.smi", "a.avi"}},
        {{"A.avi", "A.SMI"}, {"A.SMI", "A.avi"}},
        {{"A.avi", "a.smi"}, {"A.avi", "a.smi"}},
        {{"y.mkv", "x.srt"}, {"y.mkv", "x.srt"}},
    };
    for (const auto &c : cases) {
        QList<DownloadFileInfo> items;
        for (const QString &name : c.built) {
            DownloadFileInfo item;
            item.fileName = name;
            items.append(item);
        }
        OrderIntake::arrangeSubtitles(items);
        QStringList names;
        for (const auto &item : items)
            names.append(item.fileName);
        EXPECT_EQ(names, c.arranged) << c.built.join(QLatin1Char(' ')).toStdString();
    }
}

// Member order matters: engine is built from the origin of service, and intake from engine's
// manager and service, so each is constructed after, and destroyed before, what it uses. A test
// that needs real transfers installs its own onDownloadInfo handler over the failing one.
class OrderIntakeTest : public ::testing::Test {
protected:
    OrderIntakeTest()
        : engine(QString::fromStdString(service.origin())), intake(*engine.manager, *engine.service) {
        // Address lookups fail at once: these tests look at the queue, not at transfers.
        service.onDownloadInfo([](const nlohmann::json &) { return MiniService::Answer{500, "", 0}; });
    }

    // The reply is the same list whatever the request asks for, so a test can also describe files
    // that were not asked about. entries is captured by value because the handler runs when a
    // lookup arrives, after the caller's list is gone.
    void describeAs(std::vector<ResFileInfoDetail> entries) {
        service.onFileInfo([entries](const nlohmann::json &) {
            nlohmann::json list = nlohmann::json::array();
            for (const auto &e : entries)
                list.push_back({{"fileno", e.fileno.toStdString()},
                                {"real_name", e.real_name.toStdString()},
                                {"temp_name", e.temp_name.toStdString()},
                                {"file_size", e.file_size.toStdString()},
                                {"folder_name", e.folder_name.toStdString()}});
            return MiniService::Answer{200, nlohmann::json{{"code", "0000"}, {"fileinfo", list}}.dump(), 0};
        });
    }

    // Relies on intakeOrder counting its lookup before it returns, since the wait would otherwise
    // end at once. When the wait runs out, ASSERT_TRUE leaves only this helper, and the calling
    // test goes on to its own checks.
    void intakeAndWait(const QString &text) {
        intake.intakeOrder(text);
        ASSERT_TRUE(waitUntil([&] { return intake.outstandingLookups() == 0; }));
    }

    QStringList queuedNames() const {
        QStringList names;
        for (const auto &item : engine.manager->downloadInfo)
            names.append(item.fileName);
        return names;
    }

    MiniService service;
    EngineHarness engine;
    OrderIntake intake;
};

// Of the ordered files 1, 5, 2 and 3, file 3 leads out of the download folder through ".." and is
// dropped. Files 2 and 1 go behind the existing item, subtitle first, and a restarted manager must
// find the same three items.
TEST_F(OrderIntakeTest, NewFilesAreQueuedArrangedSavedAndStartTheManager) {
    auto complete = queuedItem(engine, 5, 10);
    complete.status = DownloadStatus::ITEM_STATE_COMPLETE;
    engine.enqueue(complete);
    describeAs({described(QStringLiteral("1"), QStringLiteral("여행.avi"), QStringLiteral("여행/")),
                described(QStringLiteral("2"), QStringLiteral("여행.smi"), QStringLiteral("여행/")),
                described(QStringLiteral("3"), QStringLiteral("x.avi"), QStringLiteral("../x/"))});
    intakeAndWait(orderText({{QStringLiteral("1"), QStringLiteral("9")},
                             {QStringLiteral("5"), QStringLiteral("9")},
                             {QStringLiteral("2"), QStringLiteral("9")},
                             {QStringLiteral("3"), QStringLiteral("9")}}));

    // File 5 was already queued and is not asked for again.
    const auto bodies = service.fileInfoBodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["fileinfo"].size(), 3u);
    EXPECT_EQ(queuedNames(), (QStringList{QStringLiteral("file-5.bin"), QStringLiteral("여행.smi"),
                                          QStringLiteral("여행.avi")}));
    EXPECT_EQ(engine.runEvents.front(), true);
    EXPECT_EQ(engine.restartedManager()->downloadInfo.size(), 3);
}

// "+2" and "003" count as files 2 and 3, so a queued file is recognised by its number and not by
// its text. Nothing is left to ask for, yet the order still starts the manager, exactly once.
TEST_F(OrderIntakeTest, OrderOfQueuedFilesOnlyStartsTheIdleManager) {
    for (const qint64 n : {1, 2, 3})
        engine.enqueue(queuedItem(engine, n, 10));
    intake.intakeOrder(orderText({{QStringLiteral("1"), QStringLiteral("9")},
                                  {QStringLiteral("+2"), QStringLiteral("9")},
                                  {QStringLiteral("003"), QStringLiteral("9")}}));
    EXPECT_EQ(service.fileInfoRequests(), 0);
    EXPECT_EQ(engine.runEvents, std::vector<bool>{true});
    engine.manager->stopCurrentDownload();
}

// File 1 is well formed and the service is ready to describe it, so an item in the queue would
// mean that half of the order got through.
TEST_F(OrderIntakeTest, MalformedNumberDropsTheWholeOrder) {
    describeAs({described(QStringLiteral("1"), QStringLiteral("a.avi"), QString())});
    intake.intakeOrder(orderText(
        {{QStringLiteral("1"), QStringLiteral("9")}, {QStringLiteral("2"), QStringLiteral("12a")}}));
    intake.intakeOrder(QStringLiteral("{\"code\":\"REQ_DOWNLOAD\"}"));
    // Gives a wrongly sent request time to reach the service before the count is checked.
    pumpEvents(100);
    EXPECT_EQ(service.fileInfoRequests(), 0);
    EXPECT_TRUE(engine.manager->downloadInfo.isEmpty());
    EXPECT_TRUE(engine.runEvents.empty());
}

// The request carries the numbers as 7 and 12, but the answer's fileno is compared with the
// ordered text "007". So "7" finds no match, the item is dropped and the manager is not started.
TEST_F(OrderIntakeTest, CanonicalNumbersAreSentAndAnswersMatchTheOrderedText) {
    describeAs({described(QStringLiteral("7"), QStringLiteral("a.avi"), QString())});
    intakeAndWait(orderText({{QStringLiteral("007"), QStringLiteral("0012")}}));
    const auto bodies = service.fileInfoBodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["fileinfo"][0]["fileno"], "7");
    EXPECT_EQ(bodies[0]["fileinfo"][0]["bbsno"], "12");
    EXPECT_EQ(bodies[0]["userid"], "tester");
    EXPECT_TRUE(engine.manager->downloadInfo.isEmpty());
    EXPECT_TRUE(engine.runEvents.empty());
}

// The quick reader hands over the first list's file before it meets the list given again, and the order
// is read once more through the JSON tree, where the last list counts: only its file is asked for.
TEST_F(OrderIntakeTest, OrderReadAgainTakesOnlyTheFilesOfTheSecondReading) {
    // Both files are described though only file 2 may be asked for, so a leftover of the first
    // reading would show up as a.avi.
    describeAs({described(QStringLiteral("1"), QStringLiteral("a.avi"), QString()),
                described(QStringLiteral("2"), QStringLiteral("b.avi"), QString())});
    const QString lastList =
        QString::fromUtf8(QJsonDocument(QJsonArray{orderedFile(QStringLiteral("2"), QStringLiteral("9"))})
                              .toJson(QJsonDocument::Compact));
    QString text = orderText({{QStringLiteral("1"), QStringLiteral("9")}});
    // At the top level fileinfo sorts before userid, so the inserted list follows the original one
    // and is the last under that key.
    text.replace(QStringLiteral("\"userid\""),
                 QStringLiteral("\"fileinfo\":") + lastList + QStringLiteral(",\"userid\""));
    intakeAndWait(text);
    const auto bodies = service.fileInfoBodies();
    ASSERT_EQ(bodies.size(), 1u);
    ASSERT_EQ(bodies[0]["fileinfo"].size(), 1u) << bodies[0].dump();
    EXPECT_EQ(bodies[0]["fileinfo"][0]["fileno"], "2");
    EXPECT_EQ(queuedNames(), QStringList{QStringLiteral("b.avi")});
    engine.manager->stopCurrentDownload();
}

// Items are named and placed a slice at a time after the answer; those that cannot be are dropped
// wherever they fall, and the others keep their order and their own names.
TEST_F(OrderIntakeTest, FilesThatCannotBeNamedAreDroppedAcrossSlices) {
    // Tied to the constant so that the list spans more than two slices whatever size is chosen.
    const qsizetype files = OrderIntake::settleSliceSize * 2 + 5;
    std::vector<ResFileInfoDetail> entries;
    QList<std::pair<QString, QString>> ordered;
    std::vector<qint64> expected;
    for (qsizetype i = 1; i <= files; ++i) {
        const QString fileno = QString::number(i);
        auto entry = described(fileno, QStringLiteral("f%1.bin").arg(i), QString());
        // %FF does not decode as CP949, so these files get no name. The last entry is among them
        // in each run, which covers a gap at the very end.
        if (i % 1000 == 0 || i == files)
            entry.real_name = QStringLiteral("%FF");
        else
            expected.push_back(i);
        entries.push_back(entry);
        ordered.append({fileno, QStringLiteral("9")});
    }
    describeAs(entries);
    intakeAndWait(orderText(ordered));
    std::vector<qint64> queued;
    for (const auto &item : engine.manager->downloadInfo) {
        // Name and path are checked against the item's own number, so one shifted by a dropped
        // neighbour fails here.
        queued.push_back(item.fileIndex);
        EXPECT_EQ(item.fileName, QStringLiteral("f%1.bin").arg(item.fileIndex));
        EXPECT_EQ(item.localSavePath, engine.downloadDir + QStringLiteral("/f%1.bin").arg(item.fileIndex));
    }
    EXPECT_EQ(queued, expected);
    engine.manager->stopCurrentDownload();
}

// Answers the plain reader gives up on after it has handed entries over: the list given twice, where the
// tree keeps the last one, and a text cut short, which fails the lookup. Nothing of the first reading stays,
// and each name stays with its own file.
TEST_F(OrderIntakeTest, AnswerReadAgainOrFailedKeepsNothingOfTheFirstReading) {
    // The answer is written by hand because nlohmann::json cannot emit a key twice or a text cut
    // short. The names are plain ASCII and need no escaping.
    const auto entry = [](int fileno, const char *name) {
        return "{\"fileno\":\"" + std::to_string(fileno) + "\",\"real_name\":\"" + name +
               "\",\"temp_name\":\"t_" + std::to_string(fileno) +
               "\",\"file_size\":\"100\",\"folder_name\":\"\"}";
    };
    // listGivenTwice orders files 1 and 2; its second list puts 2 before 1 and renames 1, and the
    // queue follows that list. cutShort holds a whole record for file 3 before the break, and even
    // that one must not be queued.
    const struct {
        const char *name;
        std::string body;
        int firstFile; // the case orders this file and the next
        // Both cases work on one queue, so the second expects the items of the first, unchanged.
        QStringList queuedAfter;
        int failedOrders;
    } cases[] = {
        {"listGivenTwice",
         "{\"code\":\"0000\",\"fileinfo\":[" + entry(1, "first.bin") + "],\"fileinfo\":[" +
             entry(2, "second.bin") + "," + entry(1, "again.bin") + "]}",
         1,
         {QStringLiteral("second.bin"), QStringLiteral("again.bin")},
         0},
        {"cutShort",
         "{\"code\":\"0000\",\"fileinfo\":[" + entry(3, "third.bin") + "," + entry(4, "x"),
         3,
         {QStringLiteral("second.bin"), QStringLiteral("again.bin")},
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int failedBefore = intake.failedOrders();
        service.onFileInfo([&c](const nlohmann::json &) { return MiniService::Answer{200, c.body, 0}; });
        intakeAndWait(orderText({{QString::number(c.firstFile), QStringLiteral("9")},
                                 {QString::number(c.firstFile + 1), QStringLiteral("9")}}));
        EXPECT_EQ(queuedNames(), c.queuedAfter);
        for (const auto &item : engine.manager->downloadInfo)
            EXPECT_EQ(item.serverFileName, QStringLiteral("t_%1").arg(item.fileIndex))
                << item.fileName.toStdString();
        EXPECT_EQ(intake.failedOrders() - failedBefore, c.failedOrders);
    }
    engine.manager->stopCurrentDownload();
}

// An error status ends the lookup with the queue untouched, and with nothing added no store file
// is written.
TEST_F(OrderIntakeTest, FailedLookupAddsNothing) {
    service.onFileInfo([](const nlohmann::json &) { return MiniService::Answer{500, "no", 0}; });
    intakeAndWait(orderText({{QStringLiteral("1"), QStringLiteral("9")}}));
    EXPECT_TRUE(engine.manager->downloadInfo.isEmpty());
    EXPECT_FALSE(QFile::exists(engine.persistence->storePath()));
}

// File 1 named twice in one order and again by a second order sent while the first lookup is out, and
// described twice by each answer: it is queued once and fetched once, and the queue moves on to file 2.
TEST_F(OrderIntakeTest, FileOrderedTwiceIsQueuedAndFetchedOnce) {
    service.addFile("t_1", std::string(100, 'a'));
    service.addFile("t_2", std::string(100, 'b'));
    service.onDownloadInfo([this](const nlohmann::json &request) {
        const std::string url = service.fileUrl("t_" + request["fileinfo"][0]["fileno"].get<std::string>());
        // The extra braces make fileinfo an array: nlohmann::json reads the inner list of pairs as
        // an object and the layer around it as an array of one element.
        return MiniService::Answer{
            200, nlohmann::json{{"code", "0000"}, {"fileinfo", {{{"url", url}}}}}.dump(), 0};
    });
    service.onFileInfo([](const nlohmann::json &request) {
        nlohmann::json list = nlohmann::json::array();
        // The whole request is repeated, not each entry, so for a request naming 2 and 1 the
        // answer lists 2, 1, 2, 1 and the copies are not neighbours.
        for (int copy = 0; copy < 2; ++copy) {
            for (const auto &file : request["fileinfo"]) {
                const std::string fileno = file["fileno"];
                list.push_back({{"fileno", fileno},
                                {"real_name", "f" + fileno + ".bin"},
                                {"temp_name", "t_" + fileno},
                                {"file_size", "100"},
                                {"folder_name", ""}});
            }
        }
        return MiniService::Answer{200, nlohmann::json{{"code", "0000"}, {"fileinfo", list}}.dump(), 200};
    });
    intake.intakeOrder(
        orderText({{QStringLiteral("1"), QStringLiteral("9")}, {QStringLiteral("1"), QStringLiteral("9")}}));
    intake.intakeOrder(
        orderText({{QStringLiteral("2"), QStringLiteral("9")}, {QStringLiteral("1"), QStringLiteral("9")}}));
    // An empty lookup count is not enough, because transfers start after the answers. The
    // completion alert rules out an idle moment before the first transfer.
    ASSERT_TRUE(waitUntil(
        [&] { return intake.outstandingLookups() == 0 && engine.idle() && engine.completionAlerts > 0; }));

    // Each lookup names a file once; the two answers may come in either order.
    for (const auto &request : service.fileInfoBodies()) {
        std::set<std::string> named;
        for (const auto &file : request["fileinfo"])
            EXPECT_TRUE(named.insert(file["fileno"].get<std::string>()).second) << request.dump();
    }
    std::vector<qint64> queued;
    for (const auto &item : engine.manager->downloadInfo) {
        queued.push_back(item.fileIndex);
        EXPECT_EQ(item.status, DownloadStatus::ITEM_STATE_COMPLETE) << item.fileIndex;
        EXPECT_EQ(QFileInfo(item.localSavePath).size(), 100);
    }
    // Sorted because the queue order depends on which answer came first.
    std::sort(queued.begin(), queued.end());
    EXPECT_EQ(queued, (std::vector<qint64>{1, 2}));
    EXPECT_EQ(service.fileRequests(), 2);
    EXPECT_EQ(engine.completionText, QStringLiteral("다운로드가 완료되었습니다."));
}

// Two files may not share a save path, whether the other one is queued already or in the same answer.
TEST_F(OrderIntakeTest, SecondFileForOneSavePathIsNotQueued) {
    engine.enqueue(queuedItem(engine, 5, 10)); // saved at sub/file-5.bin
    // File 1 has a number of its own but the path of queued file 5. Files 2 and 3 lead to one
    // place on disk, a/x.avi and a//x.avi, and the earlier one is kept. File 4 shares only the
    // folder, which is no reason to leave it out.
    describeAs({described(QStringLiteral("1"), QStringLiteral("file-5.bin"), QStringLiteral("sub/")),
                described(QStringLiteral("2"), QStringLiteral("x.avi"), QStringLiteral("a/")),
                described(QStringLiteral("3"), QStringLiteral("x.avi"), QStringLiteral("a//")),
                described(QStringLiteral("4"), QStringLiteral("y.avi"), QStringLiteral("a/"))});
    intakeAndWait(orderText({{QStringLiteral("1"), QStringLiteral("9")},
                             {QStringLiteral("2"), QStringLiteral("9")},
                             {QStringLiteral("3"), QStringLiteral("9")},
                             {QStringLiteral("4"), QStringLiteral("9")}}));
    engine.manager->stopCurrentDownload();
    std::vector<qint64> queued;
    for (const auto &item : engine.manager->downloadInfo)
        queued.push_back(item.fileIndex);
    EXPECT_EQ(queued, (std::vector<qint64>{5, 2, 4}));
}

// Address lookups fail in this fixture, so the file and its folder have to come from the intake
// path itself and not from a transfer.
TEST_F(OrderIntakeTest, DescribedEmptyFileIsCreatedComplete) {
    describeAs(
        {described(QStringLiteral("1"), QStringLiteral("빈 파일.txt"), QStringLiteral("새 폴더/"), 0)});
    intakeAndWait(orderText({{QStringLiteral("1"), QStringLiteral("9")}}));
    ASSERT_EQ(engine.manager->downloadInfo.size(), 1);
    const DownloadFileInfo &item = engine.manager->downloadInfo[0];
    EXPECT_EQ(item.status, DownloadStatus::ITEM_STATE_COMPLETE);
    const QFileInfo file(engine.downloadDir + QStringLiteral("/새 폴더/빈 파일.txt"));
    EXPECT_TRUE(file.isFile());
    EXPECT_EQ(file.size(), 0);
}

// The link's target does not exist, so opening empty.txt for writing in the usual way would follow
// the link and create made.txt outside the download folder. The item is still queued, but not as
// complete.
TEST_F(OrderIntakeTest, DescribedEmptyFileIsNotMadeThroughALink) {
    QTemporaryDir outside;
    // The folder has to exist before a link can be placed in it.
    QDir().mkpath(engine.downloadDir);
    ASSERT_TRUE(QFile::link(outside.filePath(QStringLiteral("made.txt")),
                            engine.downloadDir + QStringLiteral("/empty.txt")));
    describeAs({described(QStringLiteral("1"), QStringLiteral("empty.txt"), QString(), 0)});
    intakeAndWait(orderText({{QStringLiteral("1"), QStringLiteral("9")}}));
    engine.manager->stopCurrentDownload();
    ASSERT_EQ(engine.manager->downloadInfo.size(), 1);
    EXPECT_NE(engine.manager->downloadInfo[0].status, DownloadStatus::ITEM_STATE_COMPLETE);
    EXPECT_FALSE(QFileInfo::exists(outside.filePath(QStringLiteral("made.txt"))));
}

TEST_F(OrderIntakeTest, AnswerAfterTheIntakeIsGoneIsDropped) {
    // Held by pointer so that it can be destroyed while its lookup is out. The manager and service
    // live on, so the answer can still arrive and must not reach the destroyed object.
    auto shortLived = std::make_unique<OrderIntake>(*engine.manager, *engine.service);
    service.onFileInfo([](const nlohmann::json &) {
        return MiniService::Answer{
            200,
            R"({"code":"0","fileinfo":[{"fileno":"1","real_name":"a.avi","temp_name":"t",)"
            R"("file_size":"10","folder_name":""}]})",
            100};
    });
    shortLived->intakeOrder(orderText({{QStringLiteral("1"), QStringLiteral("9")}}));
    // No events are pumped between the order and this reset, so that the answer is not handled
    // first; the pump afterwards gives it time to arrive.
    shortLived.reset();
    pumpEvents(400);
    EXPECT_TRUE(engine.manager->downloadInfo.isEmpty());
}

} // namespace
