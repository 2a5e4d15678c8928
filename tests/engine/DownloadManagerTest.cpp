/*
 * Drives a real download manager against a local HTTP service and checks what becomes of the
 * queue, the run and the files on disk. A test fills the queue, sets how the service answers
 * address requests, starts a run and pumps events until the engine is idle or a wanted state is
 * reached. For each item the manager first asks for an address and then fetches the file over HTTP
 * or through the fast-download client, which RecordingGridClient replaces where its calls matter.
 * Saved state is checked by building a second manager over the same storage with
 * restartedManager().
 */
#include "support/EngineHarness.h"
#include "support/MiniService.h"
#include "support/TestSupport.h"

#include "transfer/DownloadHttpClient.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <mutex>

using engine::DownloadFileInfo;
using engine::DownloadStatus;
using engine::DownloadTableViewColumns;
using engine::QueueEdit;
using transfer::DownloadTransferClient;

namespace {

// The bytes depend on size and seed alone, so a test can rebuild what a file should hold from its
// index instead of keeping a copy. Unsigned arithmetic wraps around by definition, and the top
// byte of the state is taken because the low bits of such a generator repeat after short periods.
std::string content(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    unsigned state = seed * 2654435761u + 1;
    for (char &c : bytes) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

// The nested braces build an object whose fileinfo is an array with one object in it, the same
// shape that the hand-written answers further down use.
std::string addressAnswer(const std::string &url) {
    return nlohmann::json{{"code", "0000"}, {"fileinfo", {{{"url", url}}}}}.dump();
}

// A stand-in for the fast-download client: records what it is asked to fetch, stop and discard.
class RecordingGridClient : public DownloadTransferClient {
public:
    // Accepts the transfer but moves no bytes and reports nothing back. The transfer stays open
    // until the test or stopTransfer() ends it, so a test has to deliver the outcome itself, for
    // example with onDownloadFailed().
    bool startTransfer(const QString &, const QString &, const QString &, qint64 fileIdx, qint64) override {
        starts.push_back(fileIdx);
        transferring = true;
        return true;
    }
    bool isTransferring() const override { return transferring; }
    void stopTransfer() override {
        transferring = false;
        ++stops;
    }
    // Notes the path and touches no file, which lets the delete tests tell the manager's own file
    // removal from this call.
    void discardPartialState(const QString &localSavePath, const QString &) override {
        discarded.append(localSavePath);
    }
    // File indexes in the order of the starts; a retry of the same item adds its index again.
    std::vector<qint64> starts;
    bool transferring = false;
    int stops = 0;
    QStringList discarded;
};

class DownloadManagerTest : public ::testing::Test {
protected:
    // The engine is given the service's origin, so the service has to exist first. Members are
    // built in the order of their declaration, which is why service stands above engine below.
    DownloadManagerTest() : engine(QString::fromStdString(service.origin())) {}

    // Serves file N at /files/stored-N and answers every address request with it.
    void serveFiles(std::initializer_list<qint64> fileIndexes, std::size_t size = 64 * 1024) {
        // The file's content is seeded with its index, and the queue gets the items in the order
        // of the list, so the first index lands in row 0.
        for (const qint64 n : fileIndexes) {
            const std::string name = "stored-" + std::to_string(n);
            service.addFile(name, content(size, static_cast<unsigned>(n)));
            engine.enqueue(queuedItem(engine, n, static_cast<qint64>(size)));
        }
        // A test that needs other answers sets its own handler after calling serveFiles(), as this
        // one would otherwise replace it. Requests answered by such a handler do not appear in
        // requested().
        service.onDownloadInfo([this](const nlohmann::json &request) {
            const std::string fileno = request["fileinfo"][0]["fileno"];
            {
                // requestedOrder is written while the service answers and read by the test, so
                // both sides take the lock.
                std::lock_guard lock(orderMutex);
                requestedOrder.push_back(std::stoll(fileno));
            }
            return MiniService::Answer{200, addressAnswer(service.fileUrl("stored-" + fileno)), 0};
        });
    }

    std::vector<qint64> requested() {
        std::lock_guard lock(orderMutex);
        return requestedOrder;
    }

    // Takes a row, not a file index. After a move or a delete the same row can hold another item.
    const DownloadFileInfo &item(qsizetype i) const { return engine.manager->downloadInfo.at(i); }

    MiniService service;
    EngineHarness engine;
    std::mutex orderMutex;
    std::vector<qint64> requestedOrder;
};

// Neither complete, failed nor cancelled items are pending, so the run has nothing to fetch but
// still has to report its start and its end.
TEST_F(DownloadManagerTest, RunWithNothingPendingShowsTheAlertBetweenStartAndEnd) {
    for (const auto status : {DownloadStatus::ITEM_STATE_COMPLETE, DownloadStatus::ITEM_STATE_ERROR,
                              DownloadStatus::ITEM_STATE_CANCEL}) {
        // Adding the status to 10 gives the three items different file indexes.
        auto finished = queuedItem(engine, 10 + static_cast<int>(status), 10);
        finished.status = status;
        engine.enqueue(finished);
    }
    for (int run = 0; run < 2; ++run) {
        engine.runEvents.clear();
        engine.manager->startNextDownload();
        EXPECT_EQ(engine.runEvents, (std::vector<bool>{true, false}));
        // At the moment of the alert only the start had been reported; the end comes after it.
        EXPECT_EQ(engine.runEventsAtAlert, (std::vector<bool>{true}));
        // second run: the empty queue
        engine.manager->downloadInfo.applyEdit([](QList<DownloadFileInfo> &list) {
            list.clear();
            return QueueEdit{};
        });
    }
    // One alert for each of the two runs, and no address was asked for in either.
    EXPECT_EQ(engine.completionAlerts, 2);
    EXPECT_EQ(service.downloadInfoRequests(), 0);
}

TEST_F(DownloadManagerTest, FetchesInQueueOrderAndAnItemMovedToTheTopGoesNext) {
    serveFiles({1, 2, 3});
    engine.manager->startNextDownload();
    // Item 1 is being looked up; moving item 3 to the top makes it the next one.
    engine.manager->downloadInfo.moveToTop({2});
    ASSERT_TRUE(waitUntil([&] { return engine.idle(); }));

    EXPECT_EQ(requested(), (std::vector<qint64>{1, 3, 2}));
    EXPECT_EQ(engine.completionText, QStringLiteral("다운로드가 완료되었습니다."));
    for (qsizetype i = 0; i < 3; ++i) {
        EXPECT_EQ(item(i).status, DownloadStatus::ITEM_STATE_COMPLETE);
        // The rows have changed places, so the expected content is looked up by the item's own
        // file index and not by its row.
        EXPECT_EQ(sha256OfFile(item(i).localSavePath),
                  sha256Hex(QByteArray::fromStdString(
                      content(64 * 1024, static_cast<unsigned>(item(i).fileIndex)))));
    }
    // The alert belongs to the run as a whole, not to the single files.
    EXPECT_EQ(engine.completionAlerts, 1);
}

TEST_F(DownloadManagerTest, NoticesUpdateTheItemPublishTheirColumnsAndAreSaved) {
    serveFiles({7}, 256 * 1024);
    engine.manager->startNextDownload();
    ASSERT_TRUE(waitUntil([&] { return engine.idle(); }));

    using C = DownloadTableViewColumns;
    const QList<C> status{C::Status};
    const QList<C> progress{C::Size, C::ProgressBar, C::Speed};
    // Has to stop the test when it fails, since the lines below index the list from both ends.
    ASSERT_GE(engine.updates.size(), 3u);
    EXPECT_EQ(engine.updates.front().updateColumns, status);
    EXPECT_EQ(engine.updates.back().updateColumns, status);
    // The last progress notice comes before the final status, so a view shows the full size by the
    // time the item turns complete.
    EXPECT_EQ(engine.updates[engine.updates.size() - 2].updateColumns, progress);
    for (const auto &update : engine.updates)
        EXPECT_EQ(update.fileIdx, 7);
    EXPECT_EQ(item(0).currentSize, 256 * 1024);

    // A manager built afresh knows just what was stored, so finding the item complete there proves
    // that the change was saved.
    const auto restarted = engine.restartedManager();
    ASSERT_EQ(restarted->downloadInfo.size(), 1);
    EXPECT_EQ(restarted->downloadInfo[0].status, DownloadStatus::ITEM_STATE_COMPLETE);
}

struct FailingAnswer {
    const char *name;
    MiniService::Answer answer;
};
void PrintTo(const FailingAnswer &testCase, std::ostream *out) {
    *out << testCase.name;
}

// The base fixture already derives from ::testing::Test. WithParamInterface adds the parameter
// without bringing in a second Test base, as TestWithParam would.
class FailingAddressTest : public DownloadManagerTest, public ::testing::WithParamInterface<FailingAnswer> {};

// Whatever makes an attempt fail, the item is tried six times in all and then given up, and the run
// goes on with the next item.
TEST_P(FailingAddressTest, SixthFailureEndsInErrorAndTheRunGoesOn) {
    // Queued before item 2 so that it is tried first; the run has to get past it to reach the good
    // item.
    engine.enqueue(queuedItem(engine, 1, 100));
    serveFiles({2});
    const MiniService::Answer failing = GetParam().answer;
    auto normal = [this](const nlohmann::json &request) {
        const std::string fileno = request["fileinfo"][0]["fileno"];
        return MiniService::Answer{200, addressAnswer(service.fileUrl("stored-" + fileno)), 0};
    };
    // Set after serveFiles(), whose handler it replaces. Only file 1 gets the failing answer.
    service.onDownloadInfo([failing, normal](const nlohmann::json &request) {
        return request["fileinfo"][0]["fileno"] == "1" ? failing : normal(request);
    });

    engine.manager->startNextDownload();
    ASSERT_TRUE(waitUntil([&] { return engine.idle(); }));

    EXPECT_EQ(item(0).status, DownloadStatus::ITEM_STATE_ERROR);
    // The first five failures defer the item and raise its count to 5; the sixth ends it in error
    // and leaves the count as it is.
    EXPECT_EQ(item(0).reDownCount, 5);
    // Six requests for item 1 and one for item 2.
    EXPECT_EQ(service.downloadInfoRequests(), 7);
    EXPECT_EQ(item(1).status, DownloadStatus::ITEM_STATE_COMPLETE);
    EXPECT_EQ(engine.completionAlerts, 1);
    // The run did not all succeed, and the alert says so.
    EXPECT_EQ(engine.completionText, QStringLiteral("다운로드가 완료되었습니다. (에러 1개)"));
}

// The first five cases fail on the address answer itself: a server error, a code of the wrong
// type, an empty list, bytes that do not decode, and a scheme that is not accepted. The last gives
// a well-formed address at which no file can be fetched, so there it is the transfer that fails.
// Both paths must lead to the same count of attempts.
INSTANTIATE_TEST_SUITE_P(
    Answers, FailingAddressTest,
    ::testing::Values(
        FailingAnswer{"status500", {500, "oops", 0}},
        FailingAnswer{"undecodable", {200, R"({"code":1,"fileinfo":[]})", 0}},
        FailingAnswer{"noAddress", {200, R"({"code":"0000","fileinfo":[]})", 0}},
        FailingAnswer{"notCodePage949", {200, R"({"code":"0000","fileinfo":[{"url":"%FF%FF"}]})", 0}},
        FailingAnswer{"refusedScheme", {200, R"({"code":"0000","fileinfo":[{"url":"ftp://x/y"}]})", 0}},
        FailingAnswer{"missingFile", {200, addressAnswer("http://127.0.0.1:1/none"), 0}}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

// A link planted at a save path is never followed: the item ends in error, the rest of the queue is
// fetched, and nothing is written where the link points.
TEST_F(DownloadManagerTest, ItemWhoseSavePathIsALinkEndsInError) {
    serveFiles({1, 2});
    QTemporaryDir outside;
    QDir().mkpath(engine.downloadDir + QStringLiteral("/sub"));
    // The target does not exist. Opening the link for writing would create it, and the check that
    // the outside folder is empty would then fail.
    ASSERT_TRUE(QFile::link(outside.filePath(QStringLiteral("target.bin")), item(0).localSavePath));

    engine.manager->startNextDownload();
    ASSERT_TRUE(waitUntil([&] { return engine.idle(); }));

    EXPECT_EQ(item(0).status, DownloadStatus::ITEM_STATE_ERROR);
    EXPECT_EQ(item(1).status, DownloadStatus::ITEM_STATE_COMPLETE);
    EXPECT_TRUE(QDir(outside.path()).isEmpty());
    // The one file request is for item 2: the bad save path is found before the file of item 1 is
    // asked for.
    EXPECT_EQ(service.fileRequests(), 1);
}

// Deferred items keep what the fast-download client holds for them; one that ends in error for good
// has it discarded, as no attempt will take it over.
TEST_F(DownloadManagerTest, ItemInErrorForGoodLosesItsSideState) {
    RecordingGridClient grid;
    engine.manager->setGridDownClient(&grid);
    serveFiles({1});
    engine.manager->startNextDownload();
    // The fake reports no failures, so the loop plays them: wait for the start of this attempt,
    // then fail it. At 64 KiB the file is small enough to stay with the fast-download client on
    // all six attempts, where a large one would go over to HTTP after three failures.
    for (std::size_t attempt = 1; attempt <= 6; ++attempt) {
        ASSERT_TRUE(waitUntil([&] { return grid.starts.size() == attempt; }));
        // Looked at once the next attempt has started, so it covers what the failure before it
        // did: a deferred item keeps its partial state.
        EXPECT_TRUE(grid.discarded.isEmpty()) << "attempt " << attempt;
        // The client must no longer look busy when the failure is reported, as with a transfer
        // that has really ended.
        grid.transferring = false;
        engine.manager->onDownloadFailed(1);
    }
    ASSERT_TRUE(waitUntil([&] { return engine.idle(); }));

    EXPECT_EQ(item(0).status, DownloadStatus::ITEM_STATE_ERROR);
    EXPECT_EQ(grid.discarded, QStringList{item(0).localSavePath});
}

TEST_F(DownloadManagerTest, StopDuringLookupStopsTheItemAndTheLateAnswerStartsNothing) {
    serveFiles({5});
    // The answer is held back, which leaves time to stop the run and start it again while the
    // first lookup is still out.
    service.onDownloadInfo([this](const nlohmann::json &) {
        return MiniService::Answer{200, addressAnswer(service.fileUrl("stored-5")), 300};
    });
    engine.manager->startNextDownload();
    engine.manager->stopCurrentDownload();
    // The stop takes effect at once, without waiting for the answer; a stopped item is still
    // pending, so the next start picks it up.
    EXPECT_EQ(item(0).status, DownloadStatus::ITEM_STATE_STOP);
    EXPECT_EQ(engine.runEvents, (std::vector<bool>{true, false}));

    // Started again before the first answer: only the new run's answer may start a transfer.
    engine.manager->startNextDownload();
    ASSERT_TRUE(waitUntil([&] { return engine.idle(); }));
    // Goes on handling events after the run has ended, so that a transfer wrongly started by the
    // late answer would show in the counts below.
    pumpEvents(200);
    // Both runs asked for the address, but just one file was fetched.
    EXPECT_EQ(service.downloadInfoRequests(), 2);
    EXPECT_EQ(service.fileRequests(), 1);
    EXPECT_EQ(item(0).status, DownloadStatus::ITEM_STATE_COMPLETE);
}

TEST_F(DownloadManagerTest, AnItemDeletedDuringItsLookupIsSkipped) {
    serveFiles({1, 2});
    service.onDownloadInfo([this](const nlohmann::json &request) {
        const std::string fileno = request["fileinfo"][0]["fileno"];
        return MiniService::Answer{200, addressAnswer(service.fileUrl("stored-" + fileno)), 100};
    });
    engine.manager->startNextDownload();
    // Row 0 is item 1, whose lookup is under way. Its answer then finds no item in the queue, and
    // the run has to go on instead of getting stuck.
    engine.manager->downloadInfo.deleteSelected({0});
    ASSERT_TRUE(waitUntil([&] { return engine.idle(); }));
    // The remaining row 0 is item 2, so the status and the single file request below are about
    // that one.
    ASSERT_EQ(engine.manager->downloadInfo.size(), 1);
    EXPECT_EQ(item(0).status, DownloadStatus::ITEM_STATE_COMPLETE);
    EXPECT_EQ(service.fileRequests(), 1);
}

TEST_F(DownloadManagerTest, NoticeWhileIdleUpdatesTheItemButStartsNothing) {
    serveFiles({1, 2});
    // Notices name the item by file index, so 1 and 2 here are rows 0 and 1. They are delivered
    // without a run having been started.
    engine.manager->onDownloadCompleted(1);
    engine.manager->onDownloadFailed(2);
    pumpEvents(100);
    EXPECT_EQ(item(0).status, DownloadStatus::ITEM_STATE_COMPLETE);
    // Item 2 is deferred and thus pending, yet a failure notice alone must not set off a retry
    // while no run is active.
    EXPECT_EQ(item(1).status, DownloadStatus::ITEM_STATE_DEFER);
    EXPECT_EQ(item(1).reDownCount, 1);
    EXPECT_TRUE(engine.runEvents.empty());
    EXPECT_EQ(service.downloadInfoRequests(), 0);
}

TEST_F(DownloadManagerTest, SizeNoticeFillsOnlyAnUnknownSize) {
    serveFiles({1});
    engine.enqueue(queuedItem(engine, 2, 0));
    // A size of 0 means unknown. Item 1 keeps its 65536 bytes, and item 2 takes over the 5.
    engine.manager->onDownloadSizeChanged(1, 5);
    engine.manager->onDownloadSizeChanged(2, 5);
    EXPECT_EQ(item(0).size, 64 * 1024);
    EXPECT_EQ(item(1).size, 5);
}

// Sending items back -----------------------------------------------------------------------------

TEST_F(DownloadManagerTest, RetrySendsFailedAndStoppedItemsBackAndStartsTheIdleQueue) {
    using S = DownloadStatus;
    // The four retryable states come first, so the expected rows are 0 to 3 and the others must
    // stay untouched.
    const std::pair<S, bool> states[] = {{S::ITEM_STATE_ERROR, true},     {S::ITEM_STATE_STOP, true},
                                         {S::ITEM_STATE_DEFER, true},     {S::ITEM_STATE_CANCEL, true},
                                         {S::ITEM_STATE_COMPLETE, false}, {S::ITEM_STATE_WAIT, false},
                                         {S::ITEM_STATE_TRANS, false},    {S::ITEM_STATE_CONNECT, false}};
    for (const auto &[status, retryable] : states) {
        auto queued = queuedItem(engine, engine.manager->downloadInfo.size() + 1, 10);
        queued.status = status;
        // A count of 5 would turn the next failure into a final error. Retrying has to clear it,
        // or the item would get one attempt instead of six.
        queued.reDownCount = 5;
        engine.enqueue(queued);
    }
    const QList<qsizetype> all{0, 1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(engine.manager->retryableRows(all), (QList<qsizetype>{0, 1, 2, 3}));
    // The lookups never answer in time: what the command did is still to be seen.
    service.onDownloadInfo([](const nlohmann::json &) { return MiniService::Answer{500, "", 2000}; });

    const QueueEdit edit = engine.manager->retryItems(all);
    EXPECT_EQ(edit.reloadedRows, (QList<qsizetype>{0, 1, 2, 3}));
    for (qsizetype row = 0; row < 8; ++row) {
        SCOPED_TRACE(row);
        // Row 0 is already the current item at this point and still reads as waiting, because its
        // lookup has not been answered.
        EXPECT_EQ(item(row).status, states[row].second ? S::ITEM_STATE_WAIT : states[row].first);
        EXPECT_EQ(item(row).reDownCount, states[row].second ? 0 : 5);
    }
    EXPECT_EQ(engine.runEvents, (std::vector<bool>{true}));
    EXPECT_EQ(engine.manager->currentFileIndex(), item(0).fileIndex);
    // The retry has to be saved at once. Row 1 is checked because it is not the item being looked
    // up.
    const auto stored = engine.restartedManager();
    EXPECT_EQ(stored->downloadInfo[1].status, S::ITEM_STATE_WAIT);
    EXPECT_EQ(stored->downloadInfo[1].reDownCount, 0);

    // Nothing retryable: nothing changes and nothing more starts.
    engine.manager->stopCurrentDownload();
    engine.runEvents.clear();
    EXPECT_TRUE(engine.manager->retryItems({4, 5}).reloadedRows.isEmpty());
    EXPECT_TRUE(engine.runEvents.empty());
}

TEST_F(DownloadManagerTest, RetryLeavesTheRunningItemAndJoinsTheRun) {
    serveFiles({1, 2});
    // Puts item 2 into error straight in the queue, without playing six failures.
    engine.manager->downloadInfo.applyEdit([](QList<DownloadFileInfo> &list) {
        list[1].status = DownloadStatus::ITEM_STATE_ERROR;
        return QueueEdit{};
    });
    engine.manager->startNextDownload();
    // Item 1 is the current one; a retry of it would restart nothing, so it is not offered.
    EXPECT_EQ(engine.manager->retryableRows({0, 1}), (QList<qsizetype>{1}));
    // Row 0 is passed in although it is not retryable, to show that it is skipped. Item 2 becomes
    // pending again and is reached by the run already going, hence one request per item and a
    // single alert.
    engine.manager->retryItems({0, 1});
    ASSERT_TRUE(waitUntil([&] { return engine.idle(); }));
    EXPECT_EQ(requested(), (std::vector<qint64>{1, 2}));
    EXPECT_EQ(item(1).status, DownloadStatus::ITEM_STATE_COMPLETE);
    EXPECT_EQ(engine.completionAlerts, 1);
}

// Removing items with their files ----------------------------------------------------------------

TEST_F(DownloadManagerTest, DeleteWithFilesRemovesOnlyRegularFilesAtTheSavePaths) {
    RecordingGridClient grid;
    engine.manager->setGridDownClient(&grid);
    QTemporaryDir outside;
    const QString target = outside.path() + QStringLiteral("/target.bin");
    writeFileBytes(target, "the user's own file");
    // Queues an item and creates the folder of its save path but not the file, so each case below
    // can put there what it needs: a file, a link, a folder or nothing.
    const auto add = [&](qint64 fileIndex, const QString &name) {
        auto queued = queuedItem(engine, fileIndex, 10, name);
        engine.enqueue(queued);
        QDir().mkpath(QFileInfo(queued.localSavePath).path());
        return queued.localSavePath;
    };
    const QString plain = add(1, QStringLiteral("plain.bin"));
    writeFileBytes(plain, "downloaded");
    const QString link = add(2, QStringLiteral("link.bin"));
    ASSERT_TRUE(QFile::link(target, link));
    const QString folder = add(3, QStringLiteral("folder.bin"));
    QDir().mkpath(folder);
    writeFileBytes(folder + QStringLiteral("/inside.txt"), "kept");
    const QString missing = add(4, QStringLiteral("never-started.bin"));
    const QString shared = add(5, QStringLiteral("shared.bin"));
    writeFileBytes(shared, "also the file of the item that stays");
    // Row 5 shares its save path with row 4 and is not selected, so the file has to outlive the
    // deletion of row 4.
    add(6, QStringLiteral("shared.bin"));
    const QString stays = add(7, QStringLiteral("stays.bin"));
    writeFileBytes(stays, "not selected");

    // The rows are unsorted, name 0 twice and include 99, which does not exist. The edit lists
    // each removed row once, from the highest down, so that removing them one by one shifts none
    // of the rows still to come.
    const QueueEdit edit = engine.manager->deleteItemsAndFiles({4, 0, 1, 2, 3, 0, 99});
    EXPECT_EQ(edit.removedRows, (QList<qsizetype>{4, 3, 2, 1, 0}));
    EXPECT_FALSE(QFileInfo::exists(plain));
    // Neither the link nor the file it points to is removed.
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(readFileBytes(target), QByteArray("the user's own file"));
    EXPECT_EQ(readFileBytes(folder + QStringLiteral("/inside.txt")), QByteArray("kept"));
    EXPECT_FALSE(QFileInfo::exists(missing));
    EXPECT_EQ(readFileBytes(shared), QByteArray("also the file of the item that stays"));
    EXPECT_EQ(readFileBytes(stays), QByteArray("not selected"));
    // Partial state is discarded even where no file was deleted, but not for the shared path,
    // which the staying item may still need.
    EXPECT_EQ(grid.discarded, (QStringList{plain, link, folder, missing}));

    ASSERT_EQ(engine.manager->downloadInfo.size(), 2);
    EXPECT_EQ(item(0).fileIndex, 6);
    EXPECT_EQ(item(1).fileIndex, 7);
    EXPECT_EQ(engine.restartedManager()->downloadInfo.size(), 2);
}

// The item's folder is a link to a folder outside that holds a file of the item's name: it stays.
TEST_F(DownloadManagerTest, DeleteWithFilesFollowsNoLinkedFolder) {
    QTemporaryDir outside;
    writeFileBytes(outside.path() + QStringLiteral("/same.bin"), "the user's own file");
    const auto queued = queuedItem(engine, 1, 10, QStringLiteral("same.bin"));
    engine.enqueue(queued);
    // Creates the download folder alone. The subfolder that holds the save path must not exist
    // yet, as the link takes its place.
    QDir().mkpath(engine.downloadDir);
    ASSERT_TRUE(QFile::link(outside.path(), engine.downloadDir + QStringLiteral("/sub")));

    engine.manager->deleteItemsAndFiles({0});
    EXPECT_EQ(readFileBytes(outside.path() + QStringLiteral("/same.bin")), QByteArray("the user's own file"));
    // The item leaves the queue even though its file was left in place.
    EXPECT_TRUE(engine.manager->downloadInfo.isEmpty());
}

TEST_F(DownloadManagerTest, DeleteWithFilesStopsTheRunningItemAndTheRunGoesOn) {
    RecordingGridClient grid;
    engine.manager->setGridDownClient(&grid);
    serveFiles({1, 2});
    engine.manager->startNextDownload();
    // Waits until the transfer has begun, so that the delete hits a running item and not one still
    // being looked up.
    ASSERT_TRUE(waitUntil([&] { return !grid.starts.empty(); }));
    // The fake client writes nothing, so the partly received file is put there by hand.
    writeFileBytes(item(0).localSavePath, "part of it");

    engine.manager->deleteItemsAndFiles({0});
    EXPECT_EQ(grid.stops, 1);
    // The path is spelled out because row 0 already holds the other item.
    EXPECT_FALSE(QFileInfo::exists(engine.downloadDir + QStringLiteral("/sub/file-1.bin")));
    ASSERT_EQ(engine.manager->downloadInfo.size(), 1);
    // No new start command is given: the same run moves on to item 2.
    ASSERT_TRUE(waitUntil([&] { return grid.starts.size() == 2; }));
    EXPECT_EQ(grid.starts, (std::vector<qint64>{1, 2}));
    EXPECT_TRUE(engine.manager->isDownloading());
    // The fake would never finish the second transfer, so the run is ended here while the client
    // still exists.
    engine.manager->stopCurrentDownload();
}

struct ClientChoice {
    const char *name;
    bool fastDownload;
    qint64 size;
    // Becomes the item's reDownCount, standing for attempts that failed earlier.
    qint64 failures;
    bool expectGrid;
};
void PrintTo(const ClientChoice &testCase, std::ostream *out) {
    *out << testCase.name;
}

class ClientChoiceTest : public DownloadManagerTest, public ::testing::WithParamInterface<ClientChoice> {};

TEST_P(ClientChoiceTest, LargeFilesThatFailedThriceGoOverHttp) {
    const ClientChoice choice = GetParam();
    RecordingGridClient grid;
    engine.manager->setGridDownClient(&grid);
    engine.manager->setUseGridDownload(choice.fastDownload);
    // One byte is enough: the choice goes by the size stored in the item, not by what the service
    // holds.
    service.addFile("stored-1", "x");
    auto queued = queuedItem(engine, 1, choice.size);
    queued.reDownCount = choice.failures;
    engine.enqueue(queued);
    service.answerAddress(service.fileUrl("stored-1"));

    engine.manager->startNextDownload();
    // Waits for whichever client is used, since a start of the fake or a file request at the
    // service shows the choice.
    ASSERT_TRUE(waitUntil([&] { return !grid.starts.empty() || service.fileRequests() > 0; }));
    EXPECT_EQ(grid.starts.size(), choice.expectGrid ? 1u : 0u);
    engine.manager->stopCurrentDownload();
}

constexpr qint64 MiB = 1024 * 1024;
// HTTP is used when the switch is off, or when the size is at least 31457280 bytes (30 MiB) and at
// least three attempts have failed. One byte less stays with the fast-download client even after
// four failures, and so does a 40 MiB file after two.
INSTANTIATE_TEST_SUITE_P(Rule, ClientChoiceTest,
                         ::testing::Values(ClientChoice{"large2", true, 40 * MiB, 2, true},
                                           ClientChoice{"large3", true, 40 * MiB, 3, false},
                                           ClientChoice{"atLimit4", true, 31457279, 4, true},
                                           ClientChoice{"aboveLimit3", true, 31457280, 3, false},
                                           ClientChoice{"small4", true, 20 * MiB, 4, true},
                                           ClientChoice{"switchOff", false, 1 * MiB, 0, false}),
                         [](const auto &testCase) { return std::string(testCase.param.name); });

} // namespace
