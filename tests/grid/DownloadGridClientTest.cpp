/*
 * Drives DownloadGridClient at two levels. Over a scripted library, tests set what the library
 * will answer, start a transfer, call poll() by hand and compare the notices, the start record
 * handed over and the number of stops. Over the real library, built in only when
 * TESSARINX_MGRID_FILE is defined, the client sits inside the engine and downloads from a local
 * service, and the saved file is compared with a copy fetched directly. At both levels the library
 * is loaded first, the client is built on it, and the delegate is set before a transfer starts.
 */
#include "support/EngineHarness.h"
#include "support/MiniService.h"
#include "support/TestSupport.h"

#include "transfer/DownloadGridClient.h"
#include "transfer/GridLibrary.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibrary>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include <sys/stat.h>

using engine::DownloadFileInfo;
using engine::DownloadStatus;
using engine::DownloadTableViewColumns;
using transfer::DownloadClientActionDelegate;
using transfer::DownloadGridClient;
using transfer::GridLibrary;

namespace {

// Flattens each callback into one line of text, so a test can compare kind, key, values and order
// of the notices with a single vector comparison.
struct RecordingDelegate : DownloadClientActionDelegate {
    void onDownloadStarted(qint64 f) override { notices.push_back("started " + std::to_string(f)); }
    void onDownloadSizeChanged(qint64 f, qint64 s) override {
        notices.push_back("size " + std::to_string(f) + " " + std::to_string(s));
    }
    // The speed is cut to a whole number because std::to_string of a double would write 7 as
    // "7.000000".
    void onDownloadProgress(qint64 f, qint64 c, double s) override {
        notices.push_back("progress " + std::to_string(f) + " " + std::to_string(c) + " " +
                          std::to_string(static_cast<int>(s)));
    }
    void onDownloadCompleted(qint64 f) override { notices.push_back("completed " + std::to_string(f)); }
    void onDownloadFailed(qint64 f) override { notices.push_back("failed " + std::to_string(f)); }
    std::vector<std::string> notices;
};

// The client over a library whose status records each test scripts.
class ScriptedGridTest : public ::testing::Test {
protected:
    // Opens the same library file twice: through GridLibrary for the client, and through QLibrary
    // for the extra functions that script it. Both handles have to reach one loaded image, since
    // what is set through the controls must show up in what the client reads.
    void SetUp() override {
        QString why;
        library = GridLibrary::loadFile(QStringLiteral(TESSARINX_SCRIPTED_GRID_FILE), &why);
        ASSERT_TRUE(library) << why.toStdString();
        controls.setFileName(QStringLiteral(TESSARINX_SCRIPTED_GRID_FILE));
        script =
            reinterpret_cast<void (*)(const char *const *, int, bool)>(controls.resolve("scriptStatuses"));
        lastStart = reinterpret_cast<const char *(*)()>(controls.resolve("scriptedLastStart"));
        stops = reinterpret_cast<int (*)()>(controls.resolve("scriptedStops"));
        startResult = reinterpret_cast<void (*)(const char *)>(controls.resolve("scriptStartResult"));
        // resolve() gives a null pointer for a symbol the library lacks, so this has to pass
        // before the first call through any of the four.
        ASSERT_TRUE(script && lastStart && stops && startResult);
        script(nullptr, 0, false);
        client = std::make_unique<DownloadGridClient>(*library);
        client->setActionDelegate(&delegate);
    }

    // With no start recorded the text is empty and so is the object, and a comparison with an
    // expected member then fails instead of crashing.
    QJsonObject startRecord() const { return QJsonDocument::fromJson(lastStart()).object(); }

    // Members are destroyed in reverse order, so the client goes first, while the delegate and the
    // library it was given still exist. Keep the client below both.
    std::unique_ptr<GridLibrary> library;
    QLibrary controls;
    void (*script)(const char *const *, int, bool) = nullptr;
    const char *(*lastStart)() = nullptr;
    int (*stops)() = nullptr;
    void (*startResult)(const char *) = nullptr;
    RecordingDelegate delegate;
    std::unique_ptr<DownloadGridClient> client;
};

TEST_F(ScriptedGridTest, AddressBecomesTheStartRecord) {
    const struct {
        const char *address;
        const char *server;
        const char *path;
        const char *hash;
        const char *params;
    } cases[] = {
        {"http://files.example:8080/d/abc_movie.mp4?k=v", "files.example:80", "/d/abc_movie.mp4", "abc",
         "k=v"},
        {"http://files.example/d/plain.mp4?a=1&b=%2F", "files.example:80", "/d/plain.mp4", "plain.mp4",
         "a=1&b=%2F"},
        // The path stays as written; the file word is read from its decoded last piece.
        {"http://h/%ED%95%9C%EA%B8%80_1.avi?t=", "h:80", "/%ED%95%9C%EA%B8%80_1.avi", "한글", "t="},
        {"http://h/files/sub%2Fab_c.bin?k=v#top", "h:80", "/files/sub%2Fab_c.bin", "ab", "k=v"},
        {"http://h/d/?x=1", "h:80", "/d/", "", "x=1"},
    };
    for (const auto &c : cases) {
        delegate.notices.clear();
        ASSERT_TRUE(client->startTransfer(QString::fromUtf8(c.address), QStringLiteral("/tmp/save.bin"),
                                          QStringLiteral("/tmp"), 42, 512))
            << c.address;
        const QJsonObject record = startRecord();
        EXPECT_EQ(record.value(QStringLiteral("site")), QStringLiteral("tessarin"));
        EXPECT_EQ(record.value(QStringLiteral("server")), QString::fromUtf8(c.server)) << c.address;
        EXPECT_EQ(record.value(QStringLiteral("serverfilename")), QString::fromUtf8(c.path)) << c.address;
        EXPECT_EQ(record.value(QStringLiteral("hash")), QString::fromUtf8(c.hash)) << c.address;
        EXPECT_EQ(record.value(QStringLiteral("user_params")), QString::fromUtf8(c.params)) << c.address;
        EXPECT_EQ(record.value(QStringLiteral("index")), QStringLiteral("42"));
        EXPECT_EQ(record.value(QStringLiteral("filesize")), QStringLiteral("512"));
        EXPECT_EQ(record.value(QStringLiteral("localfilename")), QStringLiteral("/tmp/save.bin"));
        EXPECT_EQ(record.value(QStringLiteral("downloadfolder")), QStringLiteral("/tmp"));
        EXPECT_EQ(delegate.notices, std::vector<std::string>{"started 42"});
        EXPECT_TRUE(client->isTransferring());
        // Ends this case's transfer so that the next one starts from an idle client.
        client->stopTransfer();
        EXPECT_FALSE(client->isTransferring());
    }
}

// The refusal comes before the library is called, so no start record exists. It is told by the
// return value alone: not even a failure notice is sent, which leaves the caller free to use
// another way for the same attempt.
TEST_F(ScriptedGridTest, AddressWithoutHostOrQueryOrNotPlainHttpIsRefused) {
    for (const char *address : {"http://files.example/d/abc_movie.mp4", "/d/abc_movie.mp4?k=v",
                                "::not a url::", "https://files.example/d/abc_movie.mp4?token=secret",
                                "ftp://files.example/d/a_b?k=v"}) {
        EXPECT_FALSE(client->startTransfer(QString::fromUtf8(address), QStringLiteral("/tmp/x"),
                                           QStringLiteral("/tmp"), 1, 1))
            << address;
        EXPECT_STREQ(lastStart(), "") << address;
        EXPECT_FALSE(client->isTransferring());
    }
    EXPECT_TRUE(delegate.notices.empty());
}

// Only a readable result with error 0 counts as started. A result without the error member, text
// that is not JSON and a null pointer are treated like an error code: startTransfer() returns
// false, the client stays idle and no notice is sent.
TEST_F(ScriptedGridTest, StartsOnlyWhenTheLibrarySaysItStarted) {
    const struct {
        const char *result; // nullptr: no text
        bool started;
    } cases[] = {
        {R"({"error":0,"localfile":"/tmp/x","subtitle":""})", true},
        {R"({"error":5,"localfile":"","subtitle":""})", false},
        {R"({"localfile":"/tmp/x"})", false},
        {"not json", false},
        {nullptr, false},
    };
    for (const auto &c : cases) {
        delegate.notices.clear();
        startResult(c.result);
        EXPECT_EQ(client->startTransfer(QStringLiteral("http://h/d/x_y.bin?k=v"), QStringLiteral("/tmp/x"),
                                        QStringLiteral("/tmp"), 9, 100),
                  c.started)
            << (c.result ? c.result : "NULL");
        EXPECT_EQ(client->isTransferring(), c.started);
        EXPECT_EQ(delegate.notices,
                  c.started ? std::vector<std::string>{"started 9"} : std::vector<std::string>{});
        // Runs after refused starts too, where there is no transfer to end.
        client->stopTransfer();
    }
}

// One scripted run: the status texts the library hands out in turn, and what the client must have
// reported and done by the end of the polling.
struct PollCase {
    const char *name;
    std::vector<const char *> statuses;
    bool nullText;
    std::vector<std::string> notices; // after the start notice
    bool stillPolling;
    int stops;
};
// GoogleTest finds this by argument type, so it has to stay in the namespace of PollCase. Without
// it a failing case would be printed as raw bytes.
void PrintTo(const PollCase &testCase, std::ostream *out) {
    *out << testCase.name;
}

class GridPollTest : public ScriptedGridTest, public ::testing::WithParamInterface<PollCase> {};

TEST_P(GridPollTest, StatusRecordsBecomeNotices) {
    const PollCase &c = GetParam();
    // The script is set before the start, so the first poll already reads the first status of the
    // case.
    script(c.statuses.data(), static_cast<int>(c.statuses.size()), c.nullText);
    ASSERT_TRUE(client->startTransfer(QStringLiteral("http://h/d/x_y.bin?k=v"), QStringLiteral("/tmp/x"),
                                      QStringLiteral("/tmp"), 9, 100));
    // Drops "started 9", which is the same in all cases, so the tables list only what polling
    // causes.
    delegate.notices.clear();
    // Two polls more than there are statuses show that nothing further is reported once the script
    // has run out, and the bound ends the loop for cases that never finish. Three statuses, for
    // example, allow five polls.
    for (std::size_t i = 0; i < c.statuses.size() + 2 && client->isTransferring(); ++i)
        client->poll();
    EXPECT_EQ(delegate.notices, c.notices);
    EXPECT_EQ(client->isTransferring(), c.stillPolling);
    EXPECT_EQ(stops(), c.stops);
    // Comes after the stop count is compared, so that this clean-up cannot be counted as a stop
    // made by polling.
    client->stopTransfer();
}

// The state and size are turned into text by the preprocessor, while the index is passed as a
// string literal and joined between the quotes. GRID_STATUS(2, "9", 40) yields state 2, index "9",
// filesize 100, speed 7, current_file_size 40 and receive_size 0, which the client reports as
// "progress 9 40 7".
#define GRID_STATUS(state, index, size)                                                                      \
    R"({"state":)" #state R"(,"index":")" index R"(","filesize":100,"speed":7,"current_file_size":)" #size   \
    R"(,"receive_size":0})"

// State 2 reports progress, state 3 reports progress and then completion, and states 4 and 7
// report failure. Completion and failure stop the library once and end the polling. Progress
// notices are held back when they follow closely, so of 10, 20 and 30 bytes only 10 is reported,
// but the last progress before a completion is sent regardless. The key in a notice is the
// record's index: a transfer started as 9 is reported as 12 if the record says so. Case names
// become test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Records, GridPollTest,
    ::testing::Values(
        PollCase{"preparingWithoutBytesReportsNothing", {GRID_STATUS(1, "9", 0)}, false, {}, true, 0},
        PollCase{"progressThenCompletion",
                 {GRID_STATUS(2, "9", 40), GRID_STATUS(3, "9", 100)},
                 false,
                 {"progress 9 40 7", "progress 9 100 7", "completed 9"},
                 false,
                 1},
        PollCase{"failureState", {GRID_STATUS(7, "9", 0)}, false, {"failed 9"}, false, 1},
        PollCase{"progressNoticesKeepTheirPace",
                 {GRID_STATUS(2, "9", 10), GRID_STATUS(2, "9", 20), GRID_STATUS(2, "9", 30)},
                 false,
                 {"progress 9 10 7"},
                 true,
                 0},
        PollCase{"stoppedByOthersIsAFailure", {GRID_STATUS(4, "9", 0)}, false, {"failed 9"}, false, 1},
        PollCase{"keyTakenFromTheRecord",
                 {GRID_STATUS(3, "12", 5)},
                 false,
                 {"progress 12 5 7", "completed 12"},
                 false,
                 1},
        // A tick without a readable status is skipped, and the next readable one counts.
        PollCase{"unreadableKeySkipsTheTick",
                 {GRID_STATUS(3, "x1", 5), GRID_STATUS(3, "9", 5)},
                 false,
                 {"progress 9 5 7", "completed 9"},
                 false,
                 1},
        PollCase{"unreadableRecordSkipsTheTick",
                 {R"({"state":3})", GRID_STATUS(7, "9", 0)},
                 false,
                 {"failed 9"},
                 false,
                 1},
        PollCase{"noTextSkipsTheTick", {GRID_STATUS(3, "9", 5)}, true, {}, true, 0}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

// The same bytes held, or no readable status at all, for the idle limit end the attempt.
TEST_F(ScriptedGridTest, TransferWithoutNewsForTheIdleLimitFails) {
    // Both cases share the first two records, with 0 and then 10 bytes, and differ in the third:
    // 10 bytes again, or a record without its other members. Either way the third poll brings no
    // news.
    const struct {
        const char *name;
        std::vector<const char *> statuses; // the last one repeats
        bool nullText;
    } cases[] = {
        {"sameBytes", {GRID_STATUS(1, "9", 0), GRID_STATUS(2, "9", 10), GRID_STATUS(2, "9", 10)}, false},
        {"unreadable", {GRID_STATUS(1, "9", 0), GRID_STATUS(2, "9", 10), R"({"state":2})"}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        delegate.notices.clear();
        script(c.statuses.data(), static_cast<int>(c.statuses.size()), c.nullText);
        // The cases share one fixture, so the stops are compared as a difference and not as a
        // total.
        const int stopsBefore = stops();
        client->setIdleTimeout(100);
        ASSERT_TRUE(client->startTransfer(QStringLiteral("http://h/d/x_y.bin?k=v"), QStringLiteral("/tmp/x"),
                                          QStringLiteral("/tmp"), 9, 100));
        client->poll();
        // The sleep of 150 ms outlasts the limit of 100, so the next poll passes only because the
        // count rose from 0 to 10 bytes. After the second sleep the count has not risen, and the
        // attempt fails.
        QThread::msleep(150);
        client->poll(); // bytes arrived: the limit starts again
        EXPECT_TRUE(client->isTransferring());
        QThread::msleep(150);
        client->poll();
        EXPECT_FALSE(client->isTransferring());
        EXPECT_EQ(stops() - stopsBefore, 1);
        // Only the last notice is checked, because the start and the progress before it are
        // recorded too.
        EXPECT_EQ(delegate.notices.back(), "failed 9");
    }
}

// The manager offers the grid client only addresses it accepts; an https one goes over HTTP. One the
// grid client refuses (no query) goes over HTTP in the same attempt, with no failure counted.
TEST_F(ScriptedGridTest, OnlyPlainHttpAddressesReachTheLibrary) {
    // The status is compared only where grid is false. In the grid case the test ends once the
    // library has been handed a start record, while the item is still in transfer.
    const struct {
        const char *scheme;
        const char *query;
        bool grid;
        DownloadStatus status; // of an item that goes over HTTP
    } cases[] = {
        {"http", "?token=secret", true, DownloadStatus::ITEM_STATE_TRANS},
        // The stand-in speaks no TLS: the HTTP client's attempts fail.
        {"https", "?token=secret", false, DownloadStatus::ITEM_STATE_ERROR},
        {"http", "", false, DownloadStatus::ITEM_STATE_COMPLETE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.scheme) + c.query);
        MiniService service;
        service.addFile("stored-1", std::string(1000, 'x'));
        std::string address = service.fileUrl("stored-1") + c.query;
        // Replaces the four letters of "http" at the front of the service's address, so "https"
        // gives an address with the same host, port and path.
        address.replace(0, 4, c.scheme);
        service.answerAddress(address);
        EngineHarness engine(QString::fromStdString(service.origin()));
        // Clears what the previous case scripted. The cases after the first expect an empty last
        // start, although the first one left a record.
        script(nullptr, 0, false);
        client->setActionDelegate(engine.manager.get());
        engine.manager->setGridDownClient(client.get());
        engine.enqueue(queuedItem(engine, 1, 1000));

        engine.manager->startNextDownload();
        // A grid item never finishes here, as the scripted library moves no bytes, so the wait is
        // for the start record. An HTTP item is awaited until the engine is idle, which includes
        // its retries.
        ASSERT_TRUE(waitUntil([&] { return c.grid ? *lastStart() != '\0' : engine.idle(); }, 60000));
        if (c.grid) {
            EXPECT_EQ(service.fileRequests(), 0);
        } else {
            EXPECT_STREQ(lastStart(), "");
            EXPECT_EQ(engine.manager->downloadInfo.at(0).status, c.status);
            if (c.status == DownloadStatus::ITEM_STATE_COMPLETE) {
                // A zero count together with a single file request shows that the refusal by the
                // grid client cost no attempt of its own.
                EXPECT_EQ(engine.manager->downloadInfo.at(0).reDownCount, 0);
                EXPECT_EQ(service.fileRequests(), 1);
            }
        }
        // The engine lives for one iteration and the client for the whole test, so the transfer is
        // stopped and the manager lets go of the client while both still exist.
        engine.manager->stopCurrentDownload();
        engine.manager->setGridDownClient(nullptr);
    }
}

// What a completed file leaves beside it, and what must stay after the side folder is cleared.
TEST_F(ScriptedGridTest, SideFolderLosesOnlyTheLibrarysFiles) {
    // A file is removed only if the control file lists it, and the control file goes with them. A
    // listed name that is not on disk, such as seg-9, does no harm. The folder itself goes only
    // when nothing is left in it. Without a control file, or with one that is not the library's,
    // nothing is touched.
    const struct {
        const char *name;
        const char *control; // nullptr: none
        std::vector<const char *> files;
        std::vector<const char *> kept; // empty: the folder is gone
    } cases[] = {
        {"libraryFolder",
         R"({"url":"http://h/d/x","files":["control.json.tmp","seg-0","seg-1048576","seg-9"]})",
         {"seg-0", "seg-1048576", "control.json.tmp"},
         {}},
        // A queued file or a user's file inside the folder is not listed, whatever its name.
        {"filesPutInside",
         R"({"url":"http://h/d/x","files":["seg-0"]})",
         {"seg-0", "other.bin", "seg-1048576"},
         {"other.bin", "seg-1048576"}},
        {"usersFolder", nullptr, {"notes.txt", "seg-0"}, {"notes.txt", "seg-0"}},
        {"foreignControlFile", "{\"colour\":\"blue\"}", {"seg-0"}, {"control.json", "seg-0"}},
        // A name that leads out of the folder makes the record no record of the library's.
        {"nameBeyondTheFolder", R"({"files":["seg-0","../file.bin"]})", {"seg-0"}, {"control.json", "seg-0"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString save = dir.path() + QStringLiteral("/file.bin");
        const QString side = save + QStringLiteral(".mgrid");
        ASSERT_TRUE(QDir().mkpath(side));
        if (c.control)
            writeFileBytes(side + QStringLiteral("/control.json"), c.control);
        for (const char *name : c.files)
            writeFileBytes(side + QLatin1Char('/') + QLatin1String(name), "bytes");
        // The listed name "../file.bin" leads from the side folder to exactly this file, so
        // reading it back unchanged shows that the name was not followed.
        writeFileBytes(save, "the user's file");
        client->discardPartialState(save, dir.path());
        EXPECT_EQ(readFileBytes(save), QByteArray("the user's file"));
        // entryList() sorts by name unless told otherwise, so the kept names in the table have to
        // be in that order.
        QStringList left = QDir(side).entryList(QDir::Files);
        QStringList want;
        for (const char *name : c.kept)
            want << QLatin1String(name);
        EXPECT_EQ(left, want);
        // A missing folder and an empty one both list no files, so the folder's existence needs
        // its own check.
        EXPECT_EQ(QFileInfo::exists(side), !c.kept.empty());
    }
}

#ifdef TESSARINX_MGRID_FILE

struct CatalogueFile {
    qint64 fileno;
    std::string tempName;
    qint64 size;
};

// The catalogue holds the number as text and the size as a JSON number, hence the conversion for
// one only. An unknown number gives a value with zeros and an empty name.
CatalogueFile catalogueFile(qint64 fileno) {
    std::ifstream in(TESSARINX_SOURCE_DIR "/devservice/catalogue.json");
    for (const auto &entry : nlohmann::json::parse(in)) {
        if (std::stoll(entry["fileno"].get<std::string>()) == fileno)
            return {fileno, entry["temp_name"], entry["size"]};
    }
    return {};
}

// The client with our fast-download library, inside the engine, against the stand-in service.
class RealGridTest : public ::testing::Test {
protected:
    // Returns early when the service does not run, leaving library, engine and grid null. A failed
    // assertion also leaves only this function and not the test, so callers must look at the
    // service before they use the rest.
    void start(const QStringList &serviceArgs) {
        service = std::make_unique<DevService>(serviceArgs);
        if (!service->isRunning())
            return;
        QString why;
        library = GridLibrary::loadFile(QStringLiteral(TESSARINX_MGRID_FILE), &why);
        ASSERT_TRUE(library) << why.toStdString();
        engine = std::make_unique<EngineHarness>(service->origin());
        grid = std::make_unique<DownloadGridClient>(*library);
        grid->setActionDelegate(engine->manager.get());
        engine->manager->setGridDownClient(grid.get());
        engine->manager->setUseGridDownload(true);
    }

    // The stand-in service on port 80 of an address of this test's own; binding port 80 needs privileges.
    bool startOnPort80() {
        // A false result makes the tests skip instead of fail.
        start({QStringLiteral("--bind"), privateLoopbackAddress(), QStringLiteral("--port"),
               QStringLiteral("80")});
        return service->isRunning();
    }

    // The size comes from the catalogue, so the queued item matches what the service will send.
    // The returned reference points into the manager's list and may not survive another item being
    // added.
    const DownloadFileInfo &queue(qint64 fileno) {
        const CatalogueFile file = catalogueFile(fileno);
        engine->enqueue(queuedItem(*engine, fileno, file.size));
        return engine->manager->downloadInfo.at(engine->manager->downloadInfo.size() - 1);
    }

    // Fetches the file directly, without engine or grid client, as the reference for the saved
    // copy. A failed request gives empty bytes, whose hash then differs from that of a complete
    // file.
    QByteArray remote(qint64 fileno) {
        httplib::Client client(service->host().toStdString(), service->port());
        auto result = client.Get(("/files/" + catalogueFile(fileno).tempName).c_str());
        return result ? QByteArray::fromStdString(result->body) : QByteArray();
    }

    // A failed request gives a null value, and get<int>() on a member of it throws, which fails
    // the test.
    nlohmann::json stats() {
        httplib::Client client(service->host().toStdString(), service->port());
        auto result = client.Get("/stats");
        return result ? nlohmann::json::parse(result->body) : nlohmann::json();
    }

    const DownloadFileInfo &item(qsizetype i) const { return engine->manager->downloadInfo.at(i); }

    // The grid client is declared last and so destroyed first, while the library it uses and the
    // manager it reports to are still there. The service outlives them all.
    std::unique_ptr<DevService> service;
    std::unique_ptr<GridLibrary> library;
    std::unique_ptr<EngineHarness> engine;
    std::unique_ptr<DownloadGridClient> grid;
};

TEST_F(RealGridTest, CompletesOverSeveralConnections) {
    if (!startOnPort80())
        GTEST_SKIP() << "cannot serve on port 80 here";
    queue(1003);
    engine->manager->startNextDownload();
    ASSERT_TRUE(waitUntil([&] { return engine->idle(); }, 60000));

    EXPECT_EQ(item(0).status, DownloadStatus::ITEM_STATE_COMPLETE);
    EXPECT_EQ(item(0).reDownCount, 0);
    // Comparing hashes keeps a failure message short, where comparing the contents would print
    // whole files.
    EXPECT_EQ(sha256OfFile(item(0).localSavePath), sha256Hex(remote(1003)));
    EXPECT_FALSE(QFileInfo::exists(item(0).localSavePath + QStringLiteral(".mgrid")));
    EXPECT_GT(stats()["file_requests"].get<int>(), 2);
    using C = DownloadTableViewColumns;
    // The first and the last update must carry the status column alone; updates in between are
    // left open.
    EXPECT_EQ(engine->updates.front().updateColumns, QList<C>{C::Status});
    EXPECT_EQ(engine->updates.back().updateColumns, QList<C>{C::Status});
}

// A folder of the save path planted as a link: the library follows no link below the download folder, so
// every attempt fails, the item ends in error and nothing is written where the link points.
TEST_F(RealGridTest, LinkAtTheSaveFolderEndsInErrorAndWritesNothingOutside) {
    if (!startOnPort80())
        GTEST_SKIP() << "cannot serve on port 80 here";
    QTemporaryDir outside;
    // The download folder has to exist before the link can be made in it, as nothing has been
    // saved yet.
    QDir().mkpath(engine->downloadDir);
    ASSERT_TRUE(QFile::link(outside.path(), engine->downloadDir + QStringLiteral("/sub")));
    queue(1003);
    engine->manager->startNextDownload();
    ASSERT_TRUE(waitUntil([&] { return engine->idle(); }, 60000));

    EXPECT_EQ(item(0).status, DownloadStatus::ITEM_STATE_ERROR);
    EXPECT_TRUE(QDir(outside.path()).isEmpty());
    // No request for the file means that the path is refused before any transfer begins.
    EXPECT_EQ(stats()["file_requests"].get<int>(), 0);
}

TEST_F(RealGridTest, StopLeavesAPrefixAndTheNextRunCompletes) {
    if (!startOnPort80())
        GTEST_SKIP() << "cannot serve on port 80 here";
    // Slows the service so that the stop lands in the middle of the transfer; at full speed the
    // file could be complete first.
    ASSERT_TRUE(service->control(QStringLiteral("rate_limit=1000000")));
    const DownloadFileInfo &queued = queue(1004);
    engine->manager->startNextDownload();
    ASSERT_TRUE(waitUntil([&] { return item(0).currentSize > 0; }, 30000));
    engine->manager->stopCurrentDownload();

    EXPECT_EQ(item(0).status, DownloadStatus::ITEM_STATE_STOP);
    EXPECT_FALSE(grid->isTransferring());
    const QByteArray content = remote(1004);
    const QByteArray prefix = readFileBytes(queued.localSavePath);
    EXPECT_LT(prefix.size(), content.size());
    // Several connections fill the file at different places, yet what remains after a stop has to
    // be one unbroken piece from the start. A gap would change the hash of the prefix.
    EXPECT_EQ(sha256Hex(prefix), sha256Hex(content.left(prefix.size())));
    // The side state holds the address with its query: only the user may read it.
    const auto modeOf = [](const QString &path) {
        // Keeps only the permission bits, without the file type. A failed stat gives -1, which
        // equals no expected mode.
        struct stat info {};
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
    };
    const QString side = queued.localSavePath + QStringLiteral(".mgrid");
    EXPECT_EQ(modeOf(side), 0700);
    const QStringList sideFiles = QDir(side).entryList(QDir::Files);
    // Without this check an empty folder would pass the loop below unnoticed.
    EXPECT_FALSE(sideFiles.isEmpty());
    for (const QString &name : sideFiles)
        EXPECT_EQ(modeOf(side + QLatin1Char('/') + name), 0600) << name.toStdString();

    ASSERT_TRUE(service->control(QStringLiteral("rate_limit=0")));
    engine->manager->startNextDownload();
    ASSERT_TRUE(waitUntil([&] { return engine->idle(); }, 60000));
    EXPECT_EQ(item(0).status, DownloadStatus::ITEM_STATE_COMPLETE);
    EXPECT_EQ(sha256OfFile(item(0).localSavePath), sha256Hex(content));
}

// A host that answers and then sends nothing costs one attempt of the idle limit, not the library's own
// patience with each connection.
TEST_F(RealGridTest, StalledHostCostsOneAttemptOfTheIdleLimit) {
    if (!startOnPort80())
        GTEST_SKIP() << "cannot serve on port 80 here";
    // With one stalled answer and a limit of one second, the first attempt fails and the second
    // completes, hence a count of 1. The 25 second wait is the upper bound for both.
    grid->setIdleTimeout(1000);
    ASSERT_TRUE(service->control(QStringLiteral("fault=stall&after=0&count=1")));
    queue(1003);
    engine->manager->startNextDownload();
    ASSERT_TRUE(waitUntil([&] { return engine->idle(); }, 25000));

    EXPECT_EQ(item(0).status, DownloadStatus::ITEM_STATE_COMPLETE);
    EXPECT_EQ(item(0).reDownCount, 1);
    EXPECT_EQ(sha256OfFile(item(0).localSavePath), sha256Hex(remote(1003)));
}

// The library always connects to port 80; with the service elsewhere every grid attempt fails, so the
// fallback to HTTP after three failures is what brings a large file home.
TEST_F(RealGridTest, LargeFileGoesOverHttpAfterThreeGridFailures) {
    start({QStringLiteral("--bind"), privateLoopbackAddress()});
    ASSERT_TRUE(service->isRunning());
    queue(1005); // 30 MiB, above the limit for retries through the grid
    engine->manager->startNextDownload();
    ASSERT_TRUE(waitUntil([&] { return engine->idle(); }, 120000));

    EXPECT_EQ(item(0).status, DownloadStatus::ITEM_STATE_COMPLETE);
    EXPECT_EQ(item(0).reDownCount, 3);
    EXPECT_EQ(sha256OfFile(item(0).localSavePath), sha256Hex(remote(1005)));
    // The first range asked for starts at byte 0, so the failed grid attempts left nothing that
    // HTTP would resume from.
    EXPECT_EQ(stats()["ranges"].front(), "bytes=0-");
}

#endif

} // namespace
