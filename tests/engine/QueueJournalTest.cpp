#include "engine/QueuePersistence.h"
#include "support/EngineHarness.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <random>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using engine::DownloadFileInfo;
using engine::DownloadStatus;
using engine::encodeDownloadList;
using engine::QueuePersistence;

namespace {

DownloadFileInfo item(qint64 fileIndex) {
    DownloadFileInfo info;
    info.fileName = QStringLiteral("파일-%1.mp4").arg(fileIndex);
    info.localSavePath = QStringLiteral("/d/") + info.fileName;
    info.fileIndex = fileIndex;
    info.size = 1000 + fileIndex;
    return info;
}

QList<DownloadFileInfo> queueOf(qint64 items) {
    QList<DownloadFileInfo> queue;
    for (qint64 n = 1; n <= items; ++n)
        queue.append(item(n));
    return queue;
}

class QueueJournalTest : public ::testing::Test {
protected:
    QString store() const { return dir.path() + QStringLiteral("/keep_data"); }
    QString journal() const { return store() + QStringLiteral(".journal"); }

    // What a new start restores.
    QList<DownloadFileInfo> restored() const {
        QList<DownloadFileInfo> queue;
        QueuePersistence(store(), EngineHarness::cipher()).restoreDownloadQueue(queue);
        return queue;
    }

    QTemporaryDir dir;
};

// A store written whole, then three saves into the journal; the journal's size after each.
struct ThreeSaves {
    QList<QList<DownloadFileInfo>> queues; // as stored whole, then after each journal save
    QList<qint64> journalSizes;            // after each journal save
};

ThreeSaves writeThreeSaves(QueuePersistence &persistence, const QString &journal) {
    ThreeSaves saves;
    QList<DownloadFileInfo> queue = queueOf(20);
    persistence.saveDownloadQueue(queue);
    saves.queues.append(queue);
    const std::function<void(QList<DownloadFileInfo> &)> changes[] = {
        [](QList<DownloadFileInfo> &q) {
            q[3].status = DownloadStatus::ITEM_STATE_COMPLETE, q[3].currentSize = 7;
        },
        [](QList<DownloadFileInfo> &q) { q.move(10, 0), q.append(item(99)); },
        [](QList<DownloadFileInfo> &q) { q[5].fileName = QStringLiteral("새 이름"), q.removeAt(8); },
    };
    for (const auto &change : changes) {
        change(queue);
        persistence.saveDownloadQueue(queue);
        saves.queues.append(queue);
        saves.journalSizes.append(QFileInfo(journal).size());
    }
    return saves;
}

// A crash in the middle of a journal save leaves a torn frame at its end: it is dropped, and the queue
// comes back as of the last whole frame; the next save follows that frame, not the torn bytes.
TEST_F(QueueJournalTest, TornTailIsDroppedAndTheNextSaveFollowsTheLastWholeFrame) {
    const struct {
        const char *name;
        int cutFromEnd; // bytes cut off the journal; negative: that many bytes of garbage appended
        int expected;   // which queue comes back: 0 the store's, 1..3 after that journal save
    } cases[] = {
        {"none", 0, 3},          {"lastByte", 1, 2},          {"halfTheLastFrame", 20, 2},
        {"garbageAfter", -9, 3}, {"intoTheHead", 1 << 20, 0},
    };
    for (const auto &c : cases) {
        QFile::remove(store());
        QFile::remove(journal());
        QueuePersistence writer(store(), EngineHarness::cipher());
        const ThreeSaves saves = writeThreeSaves(writer, journal());
        const qint64 size = saves.journalSizes.last();
        if (c.cutFromEnd >= 0) {
            QFile::resize(journal(), std::max<qint64>(0, size - c.cutFromEnd));
        } else {
            QFile file(journal());
            ASSERT_TRUE(file.open(QIODevice::Append));
            file.write(QByteArray(-c.cutFromEnd, '\x5a'));
        }
        QList<DownloadFileInfo> queue;
        QueuePersistence persistence(store(), EngineHarness::cipher());
        persistence.restoreDownloadQueue(queue);
        ASSERT_EQ(queue, saves.queues[c.expected]) << c.name;

        queue[0].currentSize = 55;
        persistence.saveDownloadQueue(queue);
        EXPECT_EQ(restored(), queue) << c.name;
    }
}

// The journal is folded into the store once it passes a quarter of the store (64 KiB at least): it never
// grows past that, the store then holds the queue of that save whole, and every save restores.
TEST_F(QueueJournalTest, JournalIsFoldedIntoTheStoreAtItsBound) {
    QueuePersistence persistence(store(), EngineHarness::cipher());
    QList<DownloadFileInfo> queue = queueOf(600); // about 150 KB stored: the bound is 64 KiB
    persistence.saveDownloadQueue(queue);
    const qint64 bound = std::max<qint64>(64 * 1024, QFileInfo(store()).size() / 4);
    const QByteArray firstStore = readFileBytes(store());
    int folds = 0;
    qint64 lastJournal = 0;
    for (int save = 0; save < 800; ++save) {
        // A name changes: the whole item goes into the journal.
        queue[save % 600].fileName = QStringLiteral("이름 %1").arg(save);
        persistence.saveDownloadQueue(queue);
        const qint64 journalSize = QFileInfo(journal()).size();
        ASSERT_LE(journalSize, bound) << "save " << save;
        if (journalSize < lastJournal) {
            ++folds;
            EXPECT_EQ(readFileBytes(store()), EngineHarness::cipher().encrypt(encodeDownloadList(queue)))
                << "the store as of the save that folded the journal, save " << save;
        } else {
            EXPECT_GT(journalSize, lastJournal) << "each save appends, save " << save;
        }
        lastJournal = journalSize;
        if (save % 100 == 0) {
            ASSERT_EQ(restored(), queue) << "save " << save;
        }
    }
    EXPECT_GE(folds, 1);
    EXPECT_NE(readFileBytes(store()), firstStore);
    EXPECT_EQ(restored(), queue);
}

// A store written before there was a journal (the plain format, nothing beside it) restores as before,
// and the next save journals onto it.
TEST_F(QueueJournalTest, StoreWithoutJournalRestoresAsBefore) {
    const QList<DownloadFileInfo> old = queueOf(5);
    writeFileBytes(store(), EngineHarness::cipher().encrypt(encodeDownloadList(old)));
    QueuePersistence persistence(store(), EngineHarness::cipher());
    QList<DownloadFileInfo> queue;
    persistence.restoreDownloadQueue(queue);
    ASSERT_EQ(queue, old);
    queue[1].status = DownloadStatus::ITEM_STATE_ERROR;
    persistence.saveDownloadQueue(queue);
    EXPECT_EQ(readFileBytes(store()), EngineHarness::cipher().encrypt(encodeDownloadList(old)));
    EXPECT_TRUE(QFile::exists(journal()));
    EXPECT_EQ(restored(), queue);
}

// A journal belongs to the store it was written for: next to any other store (a later one, one that
// another program wrote, or another installation's) it is never replayed.
TEST_F(QueueJournalTest, JournalOfAnotherStoreIsNotReplayed) {
    QueuePersistence writer(store(), EngineHarness::cipher());
    const ThreeSaves saves = writeThreeSaves(writer, journal());
    const QByteArray oldJournal = readFileBytes(journal());
    const QList<DownloadFileInfo> later = queueOf(7);
    writer.saveDownloadQueue(later, {}, QueuePersistence::SaveKind::Whole);
    ASSERT_FALSE(QFile::exists(journal()));

    // The journal of the store before, put back beside the later store.
    writeFileBytes(journal(), oldJournal);
    EXPECT_EQ(restored(), later);
    // Beside a store that another program wrote.
    writeFileBytes(store(), EngineHarness::cipher().encrypt(encodeDownloadList(queueOf(21))));
    EXPECT_EQ(restored(), queueOf(21));
    ASSERT_NE(saves.queues.last(), queueOf(21));

    // The writer that restored beside such a journal replaces it and never appends to it.
    QueuePersistence persistence(store(), EngineHarness::cipher());
    QList<DownloadFileInfo> queue;
    persistence.restoreDownloadQueue(queue);
    queue[2].currentSize = 3;
    persistence.saveDownloadQueue(queue);
    EXPECT_EQ(restored(), queue);
    EXPECT_NE(readFileBytes(journal()).left(40), oldJournal.left(40)) << "a head of its own store";
}

// A FIFO in place of any of the store's files never holds the start: restore and the first saves
// finish, with the reason on the console when the store cannot be read.
TEST_F(QueueJournalTest, FifosInPlaceOfTheStoresFilesDoNotHoldTheStart) {
    const struct {
        const char *suffix;
        bool storeReadable; // the store's own place is not the FIFO
    } cases[] = {{"", false}, {".journal", true}, {".spare", true}, {".tmp", true}, {".journal.tmp", true}};
    for (const auto &c : cases) {
        QTemporaryDir folder;
        const QString path = folder.path() + QStringLiteral("/keep_data");
        {
            QueuePersistence first(path, EngineHarness::cipher());
            first.saveDownloadQueue(queueOf(3));
        }
        if (!c.storeReadable)
            QFile::remove(path);
        ASSERT_EQ(::mkfifo(QFile::encodeName(path + QLatin1String(c.suffix)).constData(), 0600), 0);
        // A blocked open would never return: the alarm ends the test instead of letting it hang.
        ::alarm(20);
        QueuePersistence persistence(path, EngineHarness::cipher());
        QList<DownloadFileInfo> queue;
        persistence.restoreDownloadQueue(queue);
        EXPECT_EQ(queue.size(), c.storeReadable ? 3 : 0) << c.suffix;
        EXPECT_EQ(persistence.storeMayBeOverwritten(), c.storeReadable) << c.suffix;
        QList<DownloadFileInfo> more = queueOf(5);
        persistence.saveDownloadQueue(more);
        persistence.saveDownloadQueue(more, {}, QueuePersistence::SaveKind::Whole);
        ::alarm(0);
        QList<DownloadFileInfo> again;
        QueuePersistence(path, EngineHarness::cipher()).restoreDownloadQueue(again);
        EXPECT_EQ(again.size(), c.storeReadable ? 5 : 0) << c.suffix;
    }
}

// The queue of save number `n` of the kill test: each save changes a few items, now and then moves,
// adds or removes one, and renames one (a whole record in the journal).
QList<DownloadFileInfo> queueOfSave(int n) {
    QList<DownloadFileInfo> queue = queueOf(300);
    std::mt19937 random(12345);
    for (int save = 1; save <= n; ++save) {
        for (int k = 0; k < 3; ++k) {
            DownloadFileInfo &changed = queue[qsizetype(random() % quint32(queue.size()))];
            changed.currentSize += 1000;
            // Not transferring: a restore gives that back as waiting.
            const auto status = DownloadStatus(random() % 8);
            changed.status =
                status == DownloadStatus::ITEM_STATE_TRANS ? DownloadStatus::ITEM_STATE_WAIT : status;
        }
        switch (random() % 8) {
        case 0:
            queue.move(qsizetype(random() % quint32(queue.size())), 0);
            break;
        case 1:
            queue.append(item(1000 + save));
            break;
        case 2:
            queue.removeAt(qsizetype(random() % quint32(queue.size())));
            break;
        case 3:
            queue[qsizetype(random() % quint32(queue.size()))].fileName = QStringLiteral("이름 %1").arg(save);
            break;
        default:
            break;
        }
    }
    return queue;
}

// SIGKILL at any moment of a run of saves (into the journal, folds at its bound, and whole saves as at a
// stop) leaves a queue that restores to the last save that returned, or to the one under way. Each
// restart goes on from what it restored, over many kills.
TEST_F(QueueJournalTest, KillAtAnyMomentRestoresTheLastSaveOrTheOneUnderWay) {
    std::mt19937 random(2024);
    int reached = 0; // the save the store restores to
    std::vector<QList<DownloadFileInfo>> expected;
    const auto expectedQueue = [&](int n) {
        while (int(expected.size()) <= n)
            expected.push_back(queueOfSave(int(expected.size())));
        return expected[size_t(n)];
    };
    {
        QueuePersistence first(store(), EngineHarness::cipher());
        first.saveDownloadQueue(expectedQueue(0));
    }
    for (int cycle = 0; cycle < 120; ++cycle) {
        int acknowledged[2];
        ASSERT_EQ(::pipe(acknowledged), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(acknowledged[0]);
            QueuePersistence persistence(store(), EngineHarness::cipher());
            QList<DownloadFileInfo> queue;
            persistence.restoreDownloadQueue(queue);
            for (int n = reached + 1;; ++n) {
                const QList<DownloadFileInfo> next = queueOfSave(n);
                persistence.saveDownloadQueue(next, {},
                                              n % 37 == 0 ? QueuePersistence::SaveKind::Whole
                                                          : QueuePersistence::SaveKind::Changes);
                if (::write(acknowledged[1], &n, sizeof n) != sizeof n)
                    ::_exit(1);
            }
        }
        ::close(acknowledged[1]);
        // Kill after a few saves, at a moment of its own.
        int last = reached;
        const int saves = 1 + int(random() % 6);
        int n = 0;
        while (last < reached + saves && ::read(acknowledged[0], &n, sizeof n) == sizeof n)
            last = n;
        ::usleep(useconds_t(random() % 3000));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        while (::read(acknowledged[0], &n, sizeof n) == sizeof n)
            last = n;
        ::close(acknowledged[0]);

        const QList<DownloadFileInfo> queue = restored();
        if (queue == expectedQueue(last)) {
            reached = last;
        } else {
            ASSERT_EQ(queue, expectedQueue(last + 1)) << "cycle " << cycle << ", last save " << last;
            reached = last + 1;
        }
    }
    EXPECT_GT(reached, 200);
}

} // namespace
