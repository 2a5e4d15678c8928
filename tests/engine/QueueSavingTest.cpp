/*
 * Checks that the queue on disk keeps up with the queue in memory, whichever way a save comes
 * about. Edits and notices go into a DownloadManager, the event loop runs so that a gathered save
 * can happen, and a second QueuePersistence on the same path reads the result back. The disk side
 * has two parts, a store with the whole queue and a journal of changes, so the tests compare file
 * bytes and sizes as well as restored items. To show that a save was held back, the files are
 * looked at before the event loop gets its turn.
 */
#include "engine/DownloadManager.h"
#include "engine/QueuePersistence.h"
#include "support/EngineHarness.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using engine::DownloadFileInfo;
using engine::DownloadManager;
using engine::DownloadStatus;
using engine::encodeDownloadList;
using engine::QueuePersistence;

namespace {

// A save renames a new store into place or appends to the journal: either shows here.
QByteArray saveMark(const QueuePersistence &persistence) {
    // Zeroed so that a journal that does not exist counts as size 0 instead of leaving stack
    // contents in the mark.
    struct stat store {};
    struct stat journal {};
    ::stat(QFile::encodeName(persistence.storePath()).constData(), &store);
    ::stat(QFile::encodeName(persistence.journalPath()).constData(), &journal);
    // Inode and length together: an append might turn "812 0" into "812 164", while a renamed
    // store changes the first number even if its contents are equal.
    return QByteArray::number(quint64(store.st_ino)) + ' ' + QByteArray::number(qint64(journal.st_size));
}

class QueueSavingTest : public ::testing::Test {
protected:
    // File number n sits in row n - 1, which the tests rely on when they send a notice for file 3
    // and look at row 2. The immediate save gives each test a store of 50 items to compare with.
    QueueSavingTest() : engine(QStringLiteral("http://127.0.0.1:1")) {
        QList<DownloadFileInfo> items;
        for (qint64 n = 1; n <= 50; ++n)
            items.append(queuedItem(engine, n, 100));
        engine.manager->restoreItems(items);
        engine.manager->saveDownloadQueueNow();
    }

    // Reads through a new QueuePersistence, so the answer comes from the files and not from
    // anything the engine's own instance remembers.
    QList<DownloadFileInfo> stored() {
        QList<DownloadFileInfo> queue;
        QueuePersistence(engine.persistence->storePath(), EngineHarness::cipher())
            .restoreDownloadQueue(queue);
        return queue;
    }

    EngineHarness engine;
};

TEST_F(QueueSavingTest, EditsOfOneTurnAreStoredOnceAtItsEnd) {
    const QByteArray before = saveMark(*engine.persistence);
    // Commands take rows, so deleting row 0 twenty times removes files 1 to 20 and leaves 30
    // items. Row 5 is then file 26, which the move puts first.
    for (int i = 0; i < 20; ++i)
        engine.manager->deleteSelected({0});
    engine.manager->moveToTop({5});
    EXPECT_EQ(saveMark(*engine.persistence), before) << "nothing is written inside the turn";
    EXPECT_EQ(stored().size(), 50);

    // One pass of the event loop is enough for edits, unlike notices, which are held for longer.
    QCoreApplication::processEvents();
    EXPECT_NE(saveMark(*engine.persistence), before);
    EXPECT_FALSE(engine.manager->saveScheduled());
    EXPECT_EQ(stored(), engine.manager->downloadInfo.items());
}

TEST_F(QueueSavingTest, NoticesAreGatheredAndStopOrTheEndStoresThem) {
    engine.manager->onDownloadFailed(3, QStringLiteral("refused"));
    engine.manager->onDownloadSizeChanged(4, 4096);
    // Running the loop for a short while must not be enough to write: notices can come in quick
    // succession, and one save covers those of a window.
    pumpEvents(50);
    EXPECT_TRUE(engine.manager->saveScheduled());
    EXPECT_EQ(stored()[2].status, DownloadStatus::ITEM_STATE_WAIT)
        << "gathered over a window, not yet written";

    // Stopping writes at once.
    engine.manager->stopCurrentDownload();
    EXPECT_FALSE(engine.manager->saveScheduled());
    EXPECT_EQ(stored(), engine.manager->downloadInfo.items());

    // A save still asked for when the manager goes is written, not dropped.
    engine.manager->onDownloadCompleted(5);
    // Without a pending save here, the destruction below would have nothing to write and the
    // checks after it would prove nothing.
    ASSERT_TRUE(engine.manager->saveScheduled());
    // Copied now because the queue belongs to the manager, which is destroyed on the next line.
    const QList<DownloadFileInfo> last = engine.manager->downloadInfo.items();
    engine.manager.reset();
    EXPECT_EQ(stored(), last);
    EXPECT_EQ(stored()[4].status, DownloadStatus::ITEM_STATE_COMPLETE);
}

// A gathered save appends what changed to the journal and leaves the store; stopping writes the store
// whole, byte for byte what a whole encoding gives, and removes the journal.
TEST_F(QueueSavingTest, GatheredSavesGoToTheJournalAndStopWritesTheStoreWhole) {
    const QString store = engine.persistence->storePath();
    const QByteArray storeBefore = readFileBytes(store);
    engine.manager->onDownloadSizeChanged(4, 4096);
    // The size notice alone would wait for its window. The edit brings the save forward to the end
    // of the turn, and that save has to carry both changes.
    engine.manager->moveToTop({9});
    QCoreApplication::processEvents();
    EXPECT_EQ(readFileBytes(store), storeBefore);
    EXPECT_GT(QFileInfo(engine.persistence->journalPath()).size(), 0);
    EXPECT_EQ(stored(), engine.manager->downloadInfo.items());

    engine.manager->stopCurrentDownload();
    EXPECT_FALSE(QFile::exists(engine.persistence->journalPath()));
    // Comparing encrypted bytes works because the same key, IV and text give the same output.
    EXPECT_EQ(readFileBytes(store),
              EngineHarness::cipher().encrypt(encodeDownloadList(engine.manager->downloadInfo.items())));
    EXPECT_EQ(stored(), engine.manager->downloadInfo.items());
}

// A save after some items changed stores every change, although only what changed is written; two
// items with one file number (as an old store may hold) are each stored as they are. A save of the whole
// queue leaves the store byte for byte what a whole encoding gives, and no journal.
TEST(QueueRecordReuse, EverySaveStoresTheQueueAsItIs) {
    QTemporaryDir dir;
    QueuePersistence persistence(dir.path() + QStringLiteral("/keep_data"), EngineHarness::cipher());
    const auto restored = [&] {
        QList<DownloadFileInfo> queue;
        QueuePersistence(persistence.storePath(), EngineHarness::cipher()).restoreDownloadQueue(queue);
        return queue;
    };
    QList<DownloadFileInfo> queue;
    for (qint64 n = 1; n <= 40; ++n) {
        DownloadFileInfo item;
        item.fileName = QStringLiteral("파일 %1.mkv").arg(n);
        item.localSavePath = QStringLiteral("/d/") + item.fileName;
        item.fileIndex = n;
        item.size = 100 * n;
        queue.append(item);
    }
    // The steps build on one another, so their order matters. The first save meets no store and
    // the second finds nothing changed; the rest cover single fields, removal, appending, moving
    // and swapping. Step 7, for example, brings file 26 from row 25 to the front and then drops
    // row 13, by then file 13.
    const std::function<void(QList<DownloadFileInfo> &)> steps[] = {
        [](QList<DownloadFileInfo> &) {},
        [](QList<DownloadFileInfo> &) {},
        [](QList<DownloadFileInfo> &q) { q[30].status = DownloadStatus::ITEM_STATE_COMPLETE; },
        [](QList<DownloadFileInfo> &q) { q.last().currentSize = 99; },
        [](QList<DownloadFileInfo> &q) { q[0].currentSize = 50, q[0].speed = 1.5, q[0].reDownCount = 2; },
        [](QList<DownloadFileInfo> &q) { q.removeLast(); },
        [](QList<DownloadFileInfo> &q) { q.append(q[3]), q.last().fileIndex = 77; },
        [](QList<DownloadFileInfo> &q) { q.move(25, 0), q.removeAt(13); },
        [](QList<DownloadFileInfo> &q) { q.swapItemsAt(20, 21); },
        [](QList<DownloadFileInfo> &q) {
            // The twin shares file number 26 with the first row. The next two steps resize the
            // twin and remove the first row, so a save that told items apart by file number alone
            // would mix them up.
            DownloadFileInfo twin = q[0];
            twin.fileName = QStringLiteral("twin");
            q.append(twin);
        },
        [](QList<DownloadFileInfo> &q) { q.last().size = 7; },
        [](QList<DownloadFileInfo> &q) { q.removeFirst(); },
        [](QList<DownloadFileInfo> &q) { q[0].fileName = QStringLiteral("가"); },
    };
    for (std::size_t step = 0; step < std::size(steps); ++step) {
        steps[step](queue);
        persistence.saveDownloadQueue(queue);
        EXPECT_EQ(restored(), queue) << "after step " << step;
        // True after steps 3, 7 and 11, so appended saves are also tried on top of a store that
        // has just been rewritten whole.
        if (step % 4 == 3) {
            persistence.saveDownloadQueue(queue, {}, QueuePersistence::SaveKind::Whole);
            // Byte for byte the text a whole encoding gives: the stored format does not change.
            EXPECT_EQ(persistence.storedText(), EngineHarness::cipher().encrypt(encodeDownloadList(queue)))
                << "step " << step;
            EXPECT_FALSE(QFile::exists(persistence.journalPath())) << "step " << step;
            EXPECT_EQ(restored(), queue) << "after step " << step;
        }
    }
}

// A loopback port that takes connections and never answers: a run's address lookup stays outstanding,
// so the manager holds its current item and nothing it did not do changes the queue.
class SilentService {
public:
    // The port is left at 0, so the kernel picks a free one and getsockname reads it back. If a
    // call fails, m_port stays 0 and listening() reports it. Nothing calls accept: the kernel
    // completes connections in the backlog by itself, and clients then wait for an answer.
    SilentService() : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&address), length) == 0 && ::listen(m_fd, 16) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~SilentService() { ::close(m_fd); }
    QString origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    bool listening() const { return m_port != 0; }

private:
    int m_fd;
    int m_port = 0;
};

// Every command and notice of the manager, each followed by a gathered save, reaches the store and its
// journal: a new start restores the manager's queue after each one, also after a start that replayed
// the journal and went on appending to it.
TEST(ManagerSaves, EveryEditIsRestoredFromTheStoreAndItsJournal) {
    // Declared before the engine, so it outlives it and connections stay open until the manager is
    // gone.
    SilentService service;
    ASSERT_TRUE(service.listening());
    EngineHarness engine(service.origin());
    const QString store = engine.persistence->storePath();
    QList<DownloadFileInfo> items;
    // Gives 10 failed, 10 stopped and 10 completed items among 100, so the retry and delete steps
    // below have rows to work on.
    for (qint64 n = 1; n <= 100; ++n) {
        DownloadFileInfo item = queuedItem(engine, n, 1000 + n);
        if (n % 10 == 3)
            item.status = DownloadStatus::ITEM_STATE_ERROR, item.reDownCount = 6;
        else if (n % 10 == 6)
            item.status = DownloadStatus::ITEM_STATE_STOP, item.currentSize = 500;
        else if (n % 10 == 8)
            item.status = DownloadStatus::ITEM_STATE_COMPLETE, item.currentSize = item.size;
        items.append(item);
    }
    engine.manager->restoreItems(items);
    engine.manager->saveDownloadQueueNow();
    // Notices name a file by number while commands take rows. Looking the number up when a step
    // runs keeps it right after earlier steps have moved rows.
    const auto fileAt = [&](qsizetype row) { return engine.manager->downloadInfo.at(row).fileIndex; };
    const auto rowsWhere = [&](DownloadStatus status) {
        QList<qsizetype> rows;
        for (qsizetype row = 0; row < engine.manager->downloadInfo.size(); ++row) {
            if (engine.manager->downloadInfo.at(row).status == status)
                rows.append(row);
        }
        return rows;
    };
    // Shared by two steps: setAside records the file here and fetchNow asks for it back.
    qint64 setAsideFile = -1;

    // The steps run in order on one queue. The restart stands in the middle so that the later ones
    // append to a journal that a new instance has replayed.
    const struct {
        const char *name;
        std::function<void(DownloadManager &)> edit; // none: the program starts again
        bool journaled;                              // the save appends to the journal
    } steps[] = {
        {"moveToTop", [](DownloadManager &m) { m.moveToTop({40}); }, true},
        {"moveDown", [](DownloadManager &m) { m.moveDown({0}); }, true},
        {"moveUp", [](DownloadManager &m) { m.moveUp({30}); }, true},
        {"moveToBottom", [](DownloadManager &m) { m.moveToBottom({1}); }, true},
        {"deleteSelected", [](DownloadManager &m) { m.deleteSelected({2}); }, true},
        {"progressNotice", [&](DownloadManager &m) { m.onDownloadProgress(fileAt(7), 77, 1.5); }, true},
        {"retryItems", [&](DownloadManager &m) { m.retryItems(rowsWhere(DownloadStatus::ITEM_STATE_ERROR)); },
         true},
        {"setAside",
         [&](DownloadManager &m) {
             setAsideFile = fileAt(50);
             m.setAside({m.currentFileIndex(), setAsideFile});
         },
         true},
        {"fetchNow", [&](DownloadManager &m) { ASSERT_TRUE(m.fetchNow(setAsideFile)); }, true},
        {"restart", nullptr, true},
        {"queueOrderedItems",
         [&](DownloadManager &m) {
             m.queueOrderedItems({queuedItem(engine, 201, 10), queuedItem(engine, 202, 10)});
         },
         true},
        {"failureNotice",
         [&](DownloadManager &m) { m.onDownloadFailed(fileAt(60), QStringLiteral("refused")); }, true},
        {"completionNotice", [&](DownloadManager &m) { m.onDownloadCompleted(fileAt(61)); }, true},
        {"restoreItems", [&](DownloadManager &m) { m.restoreItems({queuedItem(engine, 203, 10)}); }, true},
        {"retryStopped",
         [&](DownloadManager &m) { m.retryItems(rowsWhere(DownloadStatus::ITEM_STATE_STOP)); }, true},
        {"deleteCompleted", [](DownloadManager &m) { m.deleteCompleted(); }, true},
        {"deleteItemsAndFiles",
         [&](DownloadManager &m) { m.deleteItemsAndFiles({m.downloadInfo.size() - 1}); }, true},
        // Stopping stores the whole queue at once.
        {"stop", [](DownloadManager &m) { m.stopCurrentDownload(); }, false},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        const QByteArray storeBefore = readFileBytes(store);
        if (step.edit) {
            step.edit(*engine.manager);
        } else {
            // The manager holds a plain pointer to the persistence and may write a pending save as
            // it is destroyed, so it has to go before the persistence is replaced.
            engine.intake.reset();
            engine.manager.reset();
            engine.persistence = std::make_unique<QueuePersistence>(store, EngineHarness::cipher());
            engine.manager = std::make_unique<DownloadManager>(engine.service.get(), engine.settings.get(),
                                                               engine.persistence.get(), &engine);
            engine.manager->loadDownloadSettings();
            engine.manager->restoreDownloadQueue();
        }
        // Asked for even if the step has saved by itself, so that the wait below covers each step
        // alike.
        engine.manager->saveDownloadQueue();
        ASSERT_TRUE(waitUntil([&] { return !engine.manager->saveScheduled(); }));
        QList<DownloadFileInfo> restored;
        QueuePersistence(store, EngineHarness::cipher()).restoreDownloadQueue(restored);
        EXPECT_EQ(restored, engine.manager->downloadInfo.items());
        if (step.journaled) {
            EXPECT_EQ(readFileBytes(store), storeBefore) << "the store is left as it was";
        } else {
            // The save requested after the stop finds an unchanged queue and must not bring the
            // journal back.
            EXPECT_FALSE(QFile::exists(engine.persistence->journalPath()));
        }
    }
    EXPECT_FALSE(engine.manager->isDownloading());
}

} // namespace
