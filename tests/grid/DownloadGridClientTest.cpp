#include "support/EngineHarness.h"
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
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace {

struct RecordingDelegate : DownloadClientActionDelegate {
    void onDownloadStarted(qint64 f) override { notices.push_back("started " + std::to_string(f)); }
    void onDownloadSizeChanged(qint64 f, qint64 s) override {
        notices.push_back("size " + std::to_string(f) + " " + std::to_string(s));
    }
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
    void SetUp() override {
        QString why;
        library = GridLibrary::loadFile(QStringLiteral(TESSARINX_SCRIPTED_GRID_FILE), &why);
        ASSERT_TRUE(library) << why.toStdString();
        controls.setFileName(QStringLiteral(TESSARINX_SCRIPTED_GRID_FILE));
        script = reinterpret_cast<void (*)(const char *const *, int, bool)>(controls.resolve("scriptStatuses"));
        lastStart = reinterpret_cast<const char *(*)()>(controls.resolve("scriptedLastStart"));
        stops = reinterpret_cast<int (*)()>(controls.resolve("scriptedStops"));
        ASSERT_TRUE(script && lastStart && stops);
        script(nullptr, 0, false);
        client = std::make_unique<DownloadGridClient>(*library);
        client->setActionDelegate(&delegate);
    }

    QJsonObject startRecord() const { return QJsonDocument::fromJson(lastStart()).object(); }

    std::unique_ptr<GridLibrary> library;
    QLibrary controls;
    void (*script)(const char *const *, int, bool) = nullptr;
    const char *(*lastStart)() = nullptr;
    int (*stops)() = nullptr;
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
        {"http://files.example:8080/d/abc_movie.mp4?k=v", "files.example:80", "/d/abc_movie.mp4", "abc", "k=v"},
        {"https://files.example/d/plain.mp4?a=1&b=%2F", "files.example:80", "/d/plain.mp4", "plain.mp4", "a=1&b=%2F"},
        {"http://h/%ED%95%9C%EA%B8%80_1.avi?t=", "h:80", "/한글_1.avi", "한글", "t="},
        {"http://h/d/?x=1", "h:80", "/d/", "", "x=1"},
    };
    for (const auto &c : cases) {
        delegate.notices.clear();
        ASSERT_TRUE(client->startTransfer(QString::fromUtf8(c.address), QStringLiteral("/tmp/save.bin"), QStringLiteral("/tmp"), 42, 512))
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
        client->stopTransfer();
        EXPECT_FALSE(client->isTransferring());
    }
}

TEST_F(ScriptedGridTest, AddressWithoutHostOrQueryIsRefused) {
    for (const char *address : {"http://files.example/d/abc_movie.mp4", "/d/abc_movie.mp4?k=v", "::not a url::"}) {
        EXPECT_FALSE(client->startTransfer(QString::fromUtf8(address), QStringLiteral("/tmp/x"), QStringLiteral("/tmp"), 1, 1)) << address;
        EXPECT_STREQ(lastStart(), "") << address;
        EXPECT_FALSE(client->isTransferring());
    }
    EXPECT_TRUE(delegate.notices.empty());
}

struct PollCase {
    const char *name;
    std::vector<const char *> statuses;
    bool nullText;
    std::vector<std::string> notices; // after the start notice
    bool stillPolling;
    int stops;
};
void PrintTo(const PollCase &testCase, std::ostream *out) { *out << testCase.name; }

class GridPollTest : public ScriptedGridTest, public ::testing::WithParamInterface<PollCase> {};

TEST_P(GridPollTest, StatusRecordsBecomeNotices) {
    const PollCase &c = GetParam();
    script(c.statuses.data(), static_cast<int>(c.statuses.size()), c.nullText);
    ASSERT_TRUE(client->startTransfer(QStringLiteral("http://h/d/x_y.bin?k=v"), QStringLiteral("/tmp/x"), QStringLiteral("/tmp"), 9, 100));
    delegate.notices.clear();
    for (std::size_t i = 0; i < c.statuses.size() + 2 && client->isTransferring(); ++i)
        client->poll();
    EXPECT_EQ(delegate.notices, c.notices);
    EXPECT_EQ(client->isTransferring(), c.stillPolling);
    EXPECT_EQ(stops(), c.stops);
    client->stopTransfer();
}

#define GRID_STATUS(state, index, size) \
    R"({"state":)" #state R"(,"index":")" index R"(","filesize":100,"speed":7,"current_file_size":)" #size \
    R"(,"receive_size":0})"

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
        PollCase{"stoppedStateKeepsPolling", {GRID_STATUS(4, "9", 0)}, false, {}, true, 0},
        PollCase{"keyTakenFromTheRecord", {GRID_STATUS(3, "12", 5)}, false, {"progress 12 5 7", "completed 12"}, false, 1},
        PollCase{"unreadableKeySkipsTheTick", {GRID_STATUS(3, "x1", 5)}, false, {}, true, 0},
        PollCase{"unreadableRecordSkipsTheTick", {R"({"state":3})"}, false, {}, true, 0},
        PollCase{"noTextSkipsTheTick", {GRID_STATUS(3, "9", 5)}, true, {}, true, 0}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

#ifdef TESSARINX_MGRID_FILE

struct CatalogueFile {
    qint64 fileno;
    std::string tempName;
    qint64 size;
};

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
        start({QStringLiteral("--bind"), privateLoopbackAddress(), QStringLiteral("--port"), QStringLiteral("80")});
        return service->isRunning();
    }

    DownloadFileInfo &queue(qint64 fileno) {
        const CatalogueFile file = catalogueFile(fileno);
        auto item = queuedItem(*engine, fileno, file.size);
        engine->manager->downloadInfo.append(item);
        return engine->manager->downloadInfo.last();
    }

    QByteArray remote(qint64 fileno) {
        httplib::Client client(service->host().toStdString(), service->port());
        auto result = client.Get(("/files/" + catalogueFile(fileno).tempName).c_str());
        return result ? QByteArray::fromStdString(result->body) : QByteArray();
    }

    nlohmann::json stats() {
        httplib::Client client(service->host().toStdString(), service->port());
        auto result = client.Get("/stats");
        return result ? nlohmann::json::parse(result->body) : nlohmann::json();
    }

    const DownloadFileInfo &item(qsizetype i) const { return engine->manager->downloadInfo.at(i); }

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
    EXPECT_EQ(sha256OfFile(item(0).localSavePath), sha256Hex(remote(1003)));
    EXPECT_FALSE(QFileInfo::exists(item(0).localSavePath + QStringLiteral(".mgrid")));
    EXPECT_GT(stats()["file_requests"].get<int>(), 2);
    using C = DownloadTableViewColumns;
    EXPECT_EQ(engine->updates.front().updateColumns, QList<C>{C::Status});
    EXPECT_EQ(engine->updates.back().updateColumns, QList<C>{C::Status});
}

// A folder of the save path planted as a link: the library follows no link below the download folder, so
// every attempt fails, the item ends in error and nothing is written where the link points.
TEST_F(RealGridTest, LinkAtTheSaveFolderEndsInErrorAndWritesNothingOutside) {
    if (!startOnPort80())
        GTEST_SKIP() << "cannot serve on port 80 here";
    QTemporaryDir outside;
    QDir().mkpath(engine->downloadDir);
    ASSERT_TRUE(QFile::link(outside.path(), engine->downloadDir + QStringLiteral("/sub")));
    queue(1003);
    engine->manager->startNextDownload();
    ASSERT_TRUE(waitUntil([&] { return engine->idle(); }, 60000));

    EXPECT_EQ(item(0).status, DownloadStatus::ITEM_STATE_ERROR);
    EXPECT_TRUE(QDir(outside.path()).isEmpty());
    EXPECT_EQ(stats()["file_requests"].get<int>(), 0);
}

TEST_F(RealGridTest, StopLeavesAPrefixAndTheNextRunCompletes) {
    if (!startOnPort80())
        GTEST_SKIP() << "cannot serve on port 80 here";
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
    EXPECT_EQ(sha256Hex(prefix), sha256Hex(content.left(prefix.size())));

    ASSERT_TRUE(service->control(QStringLiteral("rate_limit=0")));
    engine->manager->startNextDownload();
    ASSERT_TRUE(waitUntil([&] { return engine->idle(); }, 60000));
    EXPECT_EQ(item(0).status, DownloadStatus::ITEM_STATE_COMPLETE);
    EXPECT_EQ(sha256OfFile(item(0).localSavePath), sha256Hex(content));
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
    EXPECT_EQ(stats()["ranges"].front(), "bytes=0-");
}

#endif

} // namespace
