#include "engine/DownloadManager.h"
#include "engine/QueuePersistence.h"
#include "support/EngineHarness.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <sys/stat.h>

using engine::DownloadFileInfo;
using engine::DownloadStatus;
using engine::encodeDownloadList;
using engine::QueuePersistence;

namespace {

// A save renames a new store into place or appends to the journal: either shows here.
QByteArray saveMark(const QueuePersistence &persistence) {
    struct stat store {};
    struct stat journal {};
    ::stat(QFile::encodeName(persistence.storePath()).constData(), &store);
    ::stat(QFile::encodeName(persistence.journalPath()).constData(), &journal);
    return QByteArray::number(quint64(store.st_ino)) + ' ' + QByteArray::number(qint64(journal.st_size));
}

class QueueSavingTest : public ::testing::Test {
protected:
    QueueSavingTest() : engine(QStringLiteral("http://127.0.0.1:1")) {
        QList<DownloadFileInfo> items;
        for (qint64 n = 1; n <= 50; ++n)
            items.append(queuedItem(engine, n, 100));
        engine.manager->restoreItems(items);
        engine.manager->saveDownloadQueueNow();
    }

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
    for (int i = 0; i < 20; ++i)
        engine.manager->deleteSelected({0});
    engine.manager->moveToTop({5});
    EXPECT_EQ(saveMark(*engine.persistence), before) << "nothing is written inside the turn";
    EXPECT_EQ(stored().size(), 50);

    QCoreApplication::processEvents();
    EXPECT_NE(saveMark(*engine.persistence), before);
    EXPECT_FALSE(engine.manager->saveScheduled());
    EXPECT_EQ(stored(), engine.manager->downloadInfo.items());
}

TEST_F(QueueSavingTest, NoticesAreGatheredAndStopOrTheEndStoresThem) {
    engine.manager->onDownloadFailed(3, QStringLiteral("refused"));
    engine.manager->onDownloadSizeChanged(4, 4096);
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
    ASSERT_TRUE(engine.manager->saveScheduled());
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
    engine.manager->moveToTop({9});
    QCoreApplication::processEvents();
    EXPECT_EQ(readFileBytes(store), storeBefore);
    EXPECT_GT(QFileInfo(engine.persistence->journalPath()).size(), 0);
    EXPECT_EQ(stored(), engine.manager->downloadInfo.items());

    engine.manager->stopCurrentDownload();
    EXPECT_FALSE(QFile::exists(engine.persistence->journalPath()));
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

} // namespace
