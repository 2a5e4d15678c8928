#include "engine/DownloadManager.h"
#include "engine/QueuePersistence.h"
#include "support/EngineHarness.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <sys/stat.h>

using engine::DownloadFileInfo;
using engine::DownloadStatus;
using engine::encodeDownloadList;
using engine::QueuePersistence;
using protocol::AES256Cryption;

namespace {

// Each save replaces the store through a rename, so a new inode marks a save.
ino_t storeInode(const QString &path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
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
        QueuePersistence(engine.persistence->storePath()).restoreDownloadQueue(queue);
        return queue;
    }

    EngineHarness engine;
};

TEST_F(QueueSavingTest, EditsOfOneTurnAreStoredOnceAtItsEnd) {
    const ino_t before = storeInode(engine.persistence->storePath());
    for (int i = 0; i < 20; ++i)
        engine.manager->deleteSelected({0});
    engine.manager->moveToTop({5});
    EXPECT_EQ(storeInode(engine.persistence->storePath()), before) << "nothing is written inside the turn";
    EXPECT_EQ(stored().size(), 50);

    QCoreApplication::processEvents();
    EXPECT_NE(storeInode(engine.persistence->storePath()), before);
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

// A save after some items changed stores every change, although unchanged items are not encoded again
// and the unchanged beginning is not enciphered again; two items with one file number (as an old store
// may hold) are each stored as they are.
TEST(QueueRecordReuse, EverySaveStoresTheQueueAsItIs) {
    QTemporaryDir dir;
    AES256Cryption::configure(QLatin1String(EngineHarness::keyHex), QLatin1String(EngineHarness::ivHex));
    QueuePersistence persistence(dir.path() + QStringLiteral("/keep_data"));
    const auto restored = [&] {
        QList<DownloadFileInfo> queue;
        QueuePersistence(persistence.storePath()).restoreDownloadQueue(queue);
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
        // Byte for byte the text a whole encoding gives: the stored format does not change.
        EXPECT_EQ(persistence.storedText(), AES256Cryption::encrypt(encodeDownloadList(queue)))
            << "step " << step;
        EXPECT_EQ(restored(), queue) << "after step " << step;
    }
}

} // namespace
