/*
 * Saves download queues through QueuePersistence into real files, spoils those files or the disk
 * under them, and checks what a restore gives back. A typical test saves a good queue, applies one
 * case's change to the store or its journal, then restores or saves again and compares queues, raw
 * bytes, file modes and directory listings. Value-parameterized suites take the changes as named
 * functions, so one test body covers many kinds of damage. The order of calls matters: a restore
 * that fails also settles whether later saves by the same object may replace the store. The last
 * part repeats the idea on a small tmpfs that is full or read-only.
 */
#include "engine/QueuePersistence.h"
#include "protocol/AES256Cryption.h"
#include "support/EngineHarness.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using engine::DownloadFileInfo;
using engine::DownloadStatus;
using engine::encodeDownloadList;
using engine::QueuePersistence;
using protocol::AES256Cryption;

namespace {

// GoogleTest builds a new fixture for each test and each parameter, so every run starts with an
// empty folder and a persistence that has neither saved nor restored. The suites for damaged,
// changed and unopenable stores inherit these helpers.
class QueuePersistenceTest : public ::testing::Test {
protected:
    // The path comes from dir, which works because members are initialized in the order they are
    // declared, and dir is declared first.
    QueuePersistenceTest()
        : persistence(dir.path() + QStringLiteral("/keep_data"), EngineHarness::cipher()) {}

    // The sizes and the speed are non-zero, so a field lost on the way to disk and back shows up
    // when whole items are compared.
    static DownloadFileInfo item(qint64 fileIndex, DownloadStatus status, qint64 failures = 0) {
        DownloadFileInfo info;
        info.fileName = QStringLiteral("파일-%1.mp4").arg(fileIndex);
        info.localSavePath = QStringLiteral("/d/") + info.fileName;
        info.fileIndex = fileIndex;
        info.size = 1000;
        info.currentSize = 400;
        info.speed = 12.5;
        info.status = status;
        info.reDownCount = failures;
        return info;
    }

    // Restores through the fixture's own persistence, so the outcome also affects its later saves:
    // after a store that could not be opened, for example, it refuses to replace it.
    QList<DownloadFileInfo> restored() {
        QList<DownloadFileInfo> queue;
        persistence.restoreDownloadQueue(queue);
        return queue;
    }

    // What a new start restores, read by a persistence of its own.
    static QList<DownloadFileInfo> restoredFresh(const QString &store) {
        QList<DownloadFileInfo> queue;
        // The temporary object knows nothing of earlier saves, so the result rests on the files
        // alone.
        QueuePersistence(store, EngineHarness::cipher()).restoreDownloadQueue(queue);
        return queue;
    }

    // Lists the copies made of stores that could not be read. A test that expects no copy compares
    // this with an empty list.
    QStringList asideFiles() const {
        return QDir(dir.path()).entryList({QStringLiteral("keep_data.unreadable-*")}, QDir::Files);
    }

    // The mask 07777 drops the file type and keeps the permission bits, so a private file gives
    // 0600. A failed stat gives 0, which no check for 0600 accepts. Links are followed.
    static mode_t modeOf(const QString &path) {
        struct stat info {};
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
    }

    // Must stay above persistence: it is then built first and destroyed last, so the folder exists
    // as long as the object that works in it.
    QTemporaryDir dir;
    QueuePersistence persistence;
};

TEST_F(QueuePersistenceTest, RestoreGivesBackTheQueueWithTransferringItemsWaiting) {
    const QList<DownloadFileInfo> saved{
        item(1, DownloadStatus::ITEM_STATE_TRANS, 3), item(2, DownloadStatus::ITEM_STATE_DEFER, 3),
        item(3, DownloadStatus::ITEM_STATE_STOP), item(4, DownloadStatus::ITEM_STATE_ERROR, 5)};
    persistence.saveDownloadQueue(saved);

    // The queue is not empty before the restore, which shows that restored items are added behind
    // those already there.
    QList<DownloadFileInfo> queue{item(90, DownloadStatus::ITEM_STATE_WAIT),
                                  item(91, DownloadStatus::ITEM_STATE_WAIT)};
    persistence.restoreDownloadQueue(queue);

    QList<DownloadFileInfo> expected{queue[0], queue[1]};
    expected += saved;
    // Index 2 is the first saved item, behind the two that were waiting. It was transferring, so
    // it comes back as waiting with its failure count of 3 cleared; the deferred item keeps its 3
    // and the failed one its 5.
    expected[2].status = DownloadStatus::ITEM_STATE_WAIT;
    expected[2].reDownCount = 0;
    EXPECT_EQ(queue, expected);
    EXPECT_FALSE(QFile::exists(persistence.journalPath())) << "one save, one file";
}

TEST_F(QueuePersistenceTest, StoredQueueIsCipherTextNotPlainJson) {
    persistence.saveDownloadQueue({item(1, DownloadStatus::ITEM_STATE_WAIT)});
    const QByteArray stored = persistence.storedText();
    EXPECT_FALSE(stored.contains("fileName"));
    // With this option a single illegal character makes fromBase64 return an empty array, so a
    // non-empty result means the whole text is valid base64.
    EXPECT_FALSE(QByteArray::fromBase64(stored, QByteArray::AbortOnBase64DecodingErrors).isEmpty());
}

TEST_F(QueuePersistenceTest, EmptyQueueIsStoredAsEmptyTextAndRestoresNothing) {
    // A queue with an item goes first, so the empty text checked below is the work of the second
    // save replacing it.
    persistence.saveDownloadQueue({item(1, DownloadStatus::ITEM_STATE_WAIT)});
    persistence.saveDownloadQueue({});
    EXPECT_TRUE(QFile::exists(persistence.storePath()));
    EXPECT_TRUE(persistence.storedText().isEmpty());
    EXPECT_TRUE(restored().isEmpty());
    // An empty store counts as an empty queue and not as damage, so no copy is kept.
    EXPECT_TRUE(asideFiles().isEmpty());
}

// Turns the text of a good store into one that must be refused. Some cases edit the text they are
// given, others ignore it and return their own.
struct Damage {
    const char *name;
    std::function<QByteArray(QByteArray)> apply;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const Damage &testCase, std::ostream *out) {
    *out << testCase.name;
}

class DamagedStoreTest : public QueuePersistenceTest, public ::testing::WithParamInterface<Damage> {};

// A stored queue that cannot be read restores nothing, and is kept aside before a save replaces it.
TEST_P(DamagedStoreTest, RestoresNothingAndKeepsTheTextAside) {
    persistence.saveDownloadQueue(
        {item(1, DownloadStatus::ITEM_STATE_WAIT), item(2, DownloadStatus::ITEM_STATE_WAIT)});
    // Starting from text that a save really wrote leaves the applied damage as the one difference
    // from a readable store.
    const QByteArray damaged = GetParam().apply(persistence.storedText());
    writeFileBytes(persistence.storePath(), damaged);

    EXPECT_TRUE(restored().isEmpty());
    const QStringList aside = asideFiles();
    ASSERT_EQ(aside.size(), 1);
    const QString asidePath = dir.path() + QLatin1Char('/') + aside.first();
    EXPECT_EQ(readFileBytes(asidePath), damaged);
    EXPECT_EQ(modeOf(asidePath), 0600u) << "it holds the users' passwords";

    // Kept aside, the store may be replaced; a second failure in the same second keeps a second copy.
    writeFileBytes(persistence.storePath(), damaged + "x");
    // The store now differs by one byte from the copy already kept. The second copy needs a name
    // of its own, or it would overwrite the first.
    EXPECT_TRUE(restored().isEmpty());
    EXPECT_EQ(asideFiles().size(), 2);
    // This save may replace the store because its unreadable bytes were copied aside first.
    persistence.saveDownloadQueue({item(3, DownloadStatus::ITEM_STATE_WAIT)});
    EXPECT_EQ(restored(), QList<DownloadFileInfo>{item(3, DownloadStatus::ITEM_STATE_WAIT)});
}

// Enciphers as a save does, so the text passes decoding and deciphering and the fault lies in the
// JSON alone.
QByteArray storeOf(const QByteArray &plain) {
    return EngineHarness::cipher().encrypt(plain);
}

// The first three cases break the base64: a foreign character inside, a length that is no longer a
// multiple of 4, and "not a queue!", whose 12 characters have a fitting length but include spaces
// and an exclamation mark. The last two decipher well and fail on their content.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedStoreTest,
    ::testing::Values(Damage{"lineBreak", [](QByteArray text) { return text.insert(8, '\n'); }},
                      Damage{"cutShort", [](QByteArray text) { return text.left(text.size() - 3); }},
                      Damage{"notBase64", [](QByteArray) { return QByteArray("not a queue!"); }},
                      Damage{
                          "itemWithStatus9",
                          [](QByteArray) {
                              // Well-formed JSON, an array with one item, so the case turns on the
                              // status value 9. One such item makes the whole restore come back
                              // empty.
                              return storeOf(
                                  R"([{"fileName":"a","fileDir":"","serverFileName":"","localSavePath":"",)"
                                  R"("size":1,"currentSize":0,"bbsIndex":1,"fileIndex":1,"userID":"",)"
                                  R"("userPW":"","speed":0,"status":9,"reDownCount":0}])");
                          }},
                      Damage{"notAnArray", [](QByteArray) { return storeOf(R"({"fileName":"a"})"); }}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

struct SideFileChange {
    const char *name;
    // Changes the journal beside `store`, or the store; `outside` is a file of the user's that no save
    // may write.
    std::function<void(const QString &store, const QString &outside)> apply;
};
void PrintTo(const SideFileChange &testCase, std::ostream *out) {
    *out << testCase.name;
}

// Rewrites a file in place, byte for byte other, and puts its times back as they were.
void rewriteInPlaceKeepingTimes(const QString &path) {
    // The times are read before the file is opened, since the read and the write below change
    // them. A failed ASSERT here leaves this helper only; the calling test goes on, marked as
    // failed.
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    const QByteArray bytes = file.readAll();
    file.seek(0);
    file.write(QByteArray(bytes.size(), 'A'));
    file.close();
    // utimensat expects the access time first and the modification time second.
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    // Must follow the close, which flushes buffered bytes and would set a new modification time.
    // Inode, size and modification time then match the old file, so a check of those alone would
    // miss the new content.
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

class SideFileChangedTest : public QueuePersistenceTest,
                            public ::testing::WithParamInterface<SideFileChange> {};

// A save appends what changed to the journal beside the store. Whatever became of the journal or the
// store between two saves, each save still restores to its whole queue, the files stay readable by this
// user only, and no file that a link leads to is written.
TEST_P(SideFileChangedTest, EachSaveStillRestoresTheWholeQueue) {
    QList<DownloadFileInfo> queue;
    for (qint64 n = 1; n <= 400; ++n) // about 100 KB stored
        queue.append(item(n, DownloadStatus::ITEM_STATE_WAIT));
    const QString outside = dir.path() + QStringLiteral("/outside");
    writeFileBytes(outside, "the user's own file");
    // Step 0 writes the whole store, and steps 1 and 2 give the journal something to hold before
    // the case's change at step 3. The later steps show that saving goes on normally. Step 5
    // removes indexes 100 to 349, which leaves 150 items, so the last step changes the item that
    // was at index 399.
    const std::function<void(QList<DownloadFileInfo> &)> steps[] = {
        [](QList<DownloadFileInfo> &) {},
        [](QList<DownloadFileInfo> &q) { q[300].currentSize = 999; },
        [](QList<DownloadFileInfo> &q) { q[350].status = DownloadStatus::ITEM_STATE_COMPLETE; },
        [](QList<DownloadFileInfo> &q) { q[390].fileName = QStringLiteral("이름이 바뀐 파일"); },
        [](QList<DownloadFileInfo> &q) { q[20].reDownCount = 1; },
        [](QList<DownloadFileInfo> &q) { q.remove(100, 250); },
        [](QList<DownloadFileInfo> &q) { q.last().speed = 3; },
    };
    QByteArray outsideBytes;
    for (std::size_t step = 0; step < std::size(steps); ++step) {
        steps[step](queue);
        if (step == 3) {
            // Applied after the queue has changed and before it is saved, so this save is the
            // first to meet the altered files.
            GetParam().apply(persistence.storePath(), outside);
            // Read after the change, because one case replaces this file with a second name of the
            // journal, and only then are its bytes settled.
            outsideBytes = readFileBytes(outside);
        }
        persistence.saveDownloadQueue(queue);
        EXPECT_EQ(QueuePersistenceTest::restoredFresh(persistence.storePath()), queue) << "step " << step;
        EXPECT_EQ(modeOf(persistence.storePath()), 0600u) << "step " << step;
        // The journal may rightly be absent, for instance after step 0 or after a save that wrote
        // the store whole.
        if (QFile::exists(persistence.journalPath())) {
            EXPECT_EQ(modeOf(persistence.journalPath()), 0600u) << "step " << step;
        }
    }
    EXPECT_EQ(readFileBytes(outside), outsideBytes);
    // A whole save makes the store sufficient by itself. Its text can be compared byte for byte
    // because the same cipher and queue give the same text.
    persistence.saveDownloadQueue(queue, {}, QueuePersistence::SaveKind::Whole);
    EXPECT_EQ(persistence.storedText(), EngineHarness::cipher().encrypt(encodeDownloadList(queue)));
    EXPECT_FALSE(QFile::exists(persistence.journalPath()));
    // Holds for each case, also for the one that put a spare file there itself.
    EXPECT_FALSE(QFile::exists(persistence.storePath() + QStringLiteral(".spare")));
    // Checked a second time because the whole save removes the journal, which in two cases leads
    // to this file or shares its data.
    EXPECT_EQ(readFileBytes(outside), outsideBytes);
    EXPECT_EQ(restored(), queue);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SideFileChangedTest,
    ::testing::Values(
        SideFileChange{"leftAsItWas", [](const QString &, const QString &) {}},
        SideFileChange{"journalRemoved",
                       [](const QString &store, const QString &) { QFile::remove(store + ".journal"); }},
        SideFileChange{"journalCutShort",
                       [](const QString &store, const QString &) {
                           QFile::resize(store + ".journal", QFileInfo(store + ".journal").size() / 2);
                       }},
        SideFileChange{
            "journalRewrittenInPlaceWithItsTimesPutBack",
            [](const QString &store, const QString &) { rewriteInPlaceKeepingTimes(store + ".journal"); }},
        SideFileChange{"journalReplacedByACopy",
                       [](const QString &store, const QString &) {
                           // Same name and same bytes, but a newly created file instead of the one
                           // the persistence wrote.
                           const QByteArray bytes = readFileBytes(store + ".journal");
                           QFile::remove(store + ".journal");
                           writeFileBytes(store + ".journal", bytes);
                       }},
        SideFileChange{"journalMadeReadableByAll",
                       [](const QString &store, const QString &) {
                           // Read access for others fails the 0600 check after step 3 unless the
                           // save restores the mode, replaces the journal or removes it.
                           QFile::setPermissions(store + ".journal", QFileDevice::ReadOwner |
                                                                         QFileDevice::WriteOwner |
                                                                         QFileDevice::ReadOther);
                       }},
        SideFileChange{"journalLinkToTheUsersFile",
                       [](const QString &store, const QString &outside) {
                           // QFile::link makes a symbolic link and does not overwrite, so the
                           // journal has to go first. A save that followed the link would append
                           // to the user's file.
                           QFile::remove(store + ".journal");
                           QFile::link(outside, store + ".journal");
                       }},
        SideFileChange{"journalSecondNameOfTheUsersFile",
                       [](const QString &store, const QString &outside) {
                           // link fails if the new name exists, so the old file is removed first.
                           // Afterwards both names share one inode, and bytes appended to the
                           // journal would appear in the outside file too.
                           QFile::remove(outside);
                           ::link(QFile::encodeName(store + ".journal").constData(),
                                  QFile::encodeName(outside).constData());
                       }},
        SideFileChange{"spareOfAnEarlierVersionLeft",
                       [](const QString &store, const QString &) {
                           writeFileBytes(store + ".spare", readFileBytes(store));
                       }},
        SideFileChange{"storeReplaced",
                       [](const QString &store, const QString &) { writeFileBytes(store, "other"); }}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

// A store of several megabytes is read in pieces: faults at a piece's edge or in the last piece fail the
// whole restore, as in a small one.
TEST_F(QueuePersistenceTest, LargeStoreRestoresWholeOrNotAtAll) {
    QList<DownloadFileInfo> saved;
    for (qint64 i = 1; i <= 12000; ++i)
        saved.append(item(i, DownloadStatus::ITEM_STATE_WAIT));
    persistence.saveDownloadQueue(saved);
    const QByteArray good = persistence.storedText();
    // A piece of 1048576 characters is a multiple of 4, so its edge falls between base64 groups.
    // It decodes to 786432 bytes, which is 49152 whole cipher blocks of 16.
    constexpr qsizetype piece = 1 << 20;
    // Guarantees at least three pieces, so a fault in the last one comes after two good ones.
    ASSERT_GT(good.size(), 2 * piece);
    EXPECT_EQ(restored(), saved);

    QByteArray badAtEdge = good;
    // Index piece is the first character of the second piece; piece - 1, used next, is the last
    // one of the first.
    badAtEdge[piece] = '*';
    QByteArray badBeforeEdge = good;
    badBeforeEdge[piece - 1] = '.';
    QByteArray padAtEdge = good;
    // Padding is legal at the end of base64 text, and here it closes a piece exactly while the
    // text goes on. A decoder that treated each piece as complete in itself would accept it.
    padAtEdge[piece - 2] = '=';
    padAtEdge[piece - 1] = '=';
    QByteArray badInLastPiece = good;
    // Seven from the end lies before any padding, which takes two characters at most. The minus
    // sign belongs to the URL-safe alphabet, not to the standard one.
    badInLastPiece[good.size() - 7] = '-';
    // Cutting the decoded bytes and encoding them again gives valid base64, so those faults show
    // only when deciphering.
    const QByteArray cipher = QByteArray::fromBase64(good);
    // In the last entry the first part has 786430 bytes, one more than a multiple of 3. It
    // therefore encodes to exactly 1048576 characters ending in "==", and the padding sits right
    // at the edge of the piece.
    const QByteArray damaged[] = {
        badAtEdge,
        badBeforeEdge,
        padAtEdge,
        badInLastPiece,
        good.left(2 * piece + 2),                   // length not a multiple of 4, cut just after a piece
        cipher.left(cipher.size() - 4).toBase64(),  // last cipher block cut short
        cipher.left(cipher.size() - 16).toBase64(), // last block, with the padding, missing
        cipher.left(piece / 4 * 3 - 2).toBase64() +
            cipher.mid(piece / 4 * 3 - 2).toBase64(), // "==" at the edge
    };
    for (qsizetype i = 0; i < qsizetype(std::size(damaged)); ++i) {
        writeFileBytes(persistence.storePath(), damaged[i]);
        EXPECT_TRUE(restored().isEmpty()) << i;
        const QStringList aside = asideFiles();
        // Each failed restore adds one copy and removes none, so after case i there are i + 1.
        ASSERT_EQ(aside.size(), i + 1);
        // The names do not tell which copy is the newest, so all are searched for the bytes of
        // this case.
        EXPECT_TRUE(std::any_of(aside.begin(), aside.end(), [&](const QString &name) {
            return readFileBytes(dir.path() + QLatin1Char('/') + name) == damaged[i];
        })) << i;
        // The damaged text was kept aside, so replacing the store loses nothing.
        EXPECT_TRUE(persistence.storeMayBeOverwritten());
    }
}

TEST_F(QueuePersistenceTest, QueueThatCannotBeEncipheredLeavesTheStoredQueue) {
    persistence.saveDownloadQueue({item(1, DownloadStatus::ITEM_STATE_WAIT)});
    const QByteArray before = persistence.storedText();
    // The key text is not hexadecimal, so this second persistence on the same path has nothing to
    // encipher with.
    QueuePersistence noKey(persistence.storePath(),
                           AES256Cryption(QStringLiteral("00zz"), QLatin1String(EngineHarness::ivHex)));
    // A failed encryption must not reach the store as empty text, because that would later restore
    // as an empty queue.
    noKey.saveDownloadQueue({item(2, DownloadStatus::ITEM_STATE_WAIT)});
    EXPECT_EQ(persistence.storedText(), before);
}

// What identifies a file on disk without reading it: a save that replaced it would show.
QByteArray fingerprint(const QString &path) {
    struct stat info {};
    // lstat looks at the link itself. With stat, a link that leads to itself would fail and be
    // reported as missing.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return "missing";
    return QByteArray::number(quint64(info.st_ino)) + ' ' + QByteArray::number(qint64(info.st_size)) + ' ' +
           QByteArray::number(qint64(info.st_mtim.tv_nsec)) + ' ' + QByteArray::number(quint32(info.st_mode));
}

// Puts something at the store's path that exists but cannot be opened for reading.
struct Unopenable {
    const char *name;
    bool opensForRoot; // root reads past permissions, so such a case shows nothing as root
    std::function<void(const QString &store)> make;
};
void PrintTo(const Unopenable &testCase, std::ostream *out) {
    *out << testCase.name;
}

class UnopenableStoreTest : public QueuePersistenceTest, public ::testing::WithParamInterface<Unopenable> {};

// A store that exists but cannot be opened cannot be copied aside, so no save of this run replaces it.
TEST_P(UnopenableStoreTest, RestoresNothingAndNoSaveReplacesIt) {
    if (GetParam().opensForRoot && ::geteuid() == 0)
        GTEST_SKIP() << "root opens it";
    persistence.saveDownloadQueue({item(1, DownloadStatus::ITEM_STATE_WAIT)});
    GetParam().make(persistence.storePath());
    // Taken after the case is set up, since setting it up changes the file itself.
    const QByteArray before = fingerprint(persistence.storePath());

    EXPECT_TRUE(restored().isEmpty());
    EXPECT_FALSE(persistence.storeMayBeOverwritten());
    // A queue with an item and an empty queue are both tried, as neither may replace the store.
    persistence.saveDownloadQueue({item(2, DownloadStatus::ITEM_STATE_WAIT)});
    persistence.saveDownloadQueue({});
    EXPECT_EQ(fingerprint(persistence.storePath()), before);
    EXPECT_TRUE(asideFiles().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, UnopenableStoreTest,
                         ::testing::Values(Unopenable{"noReadPermission", true,
                                                      [](const QString &store) {
                                                          // The owner keeps write permission, so only reading
                                                          // fails and a save could still write here if it
                                                          // tried.
                                                          QFile::setPermissions(store,
                                                                                QFileDevice::WriteOwner);
                                                      }},
                                           Unopenable{"linkToItself", false,
                                                      [](const QString &store) {
                                                          QFile::remove(store);
                                                          // Opening this ends in an error for too many links,
                                                          // for root as well.
                                                          QFile::link(store, store);
                                                      }},
                                           Unopenable{"folder", false,
                                                      [](const QString &store) {
                                                          QFile::remove(store);
                                                          // mkpath creates the store's path as a folder with
                                                          // another folder inside, so a plain rmdir could not
                                                          // clear it away either.
                                                          QDir().mkpath(store + QStringLiteral("/inside"));
                                                      }}),
                         [](const auto &testCase) { return std::string(testCase.param.name); });

class FullDiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running. The members are already constructed
        // by then, even when the mount failed.
        if (!disk.isMounted())
            GTEST_SKIP() << "mounting a small tmpfs needs root";
    }

    static QList<DownloadFileInfo> queueOf(int items) {
        QList<DownloadFileInfo> queue;
        for (int i = 1; i <= items; ++i) {
            DownloadFileInfo info;
            info.fileName = QStringLiteral("파일-%1.mp4").arg(i);
            info.fileIndex = i;
            info.size = 1000;
            queue.append(info);
        }
        return queue;
    }

    // Declared before persistence, which takes its path from here and is destroyed first.
    SmallTmpfs disk{256 * 1024};
    QueuePersistence persistence{disk.path() + QStringLiteral("/keep_data"), EngineHarness::cipher()};
};

struct DiskState {
    const char *name;
    // Returns whether the disk reached the wanted state. The test asserts it, so a disk that
    // stayed writable cannot pass for a failed save.
    std::function<bool(SmallTmpfs &)> apply;
    bool journalLeft = false; // an earlier save left a journal, which the failed save appends to
};
void PrintTo(const DiskState &testCase, std::ostream *out) {
    *out << testCase.name;
}

class SaveOnFullDiskTest : public FullDiskTest, public ::testing::WithParamInterface<DiskState> {};

TEST_P(SaveOnFullDiskTest, LeavesTheStoredQueueByteIdentical) {
    if (GetParam().journalLeft)
        persistence.saveDownloadQueue(queueOf(3));
    // Without the earlier save this one writes the store whole; after it, this one goes into the
    // journal. Either way the last good queue has two items.
    persistence.saveDownloadQueue(queueOf(2));
    const QByteArray before = persistence.storedText();
    const QByteArray journalBefore = readFileBytes(persistence.journalPath());
    ASSERT_FALSE(before.isEmpty());
    // Confirms that the setup took the intended path: the journal has bytes exactly when the case
    // asks for one.
    ASSERT_EQ(journalBefore.isEmpty(), !GetParam().journalLeft);
    ASSERT_TRUE(GetParam().apply(disk));

    persistence.saveDownloadQueue(queueOf(40));
    EXPECT_EQ(persistence.storedText(), before);
    // No half-written frame or file stays behind.
    EXPECT_EQ(readFileBytes(persistence.journalPath()), journalBefore);
    // QDir::System also lists entries that are not regular files, so no kind of temporary leftover
    // escapes the check.
    EXPECT_EQ(QDir(disk.path()).entryList({QStringLiteral("*.tmp")}, QDir::Files | QDir::System),
              QStringList());
    QList<DownloadFileInfo> queue;
    persistence.restoreDownloadQueue(queue);
    // Two items and not 40: the failed save left no trace, and the one before it still counts.
    EXPECT_EQ(queue, queueOf(2));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SaveOnFullDiskTest,
    ::testing::Values(DiskState{"full", [](SmallTmpfs &disk) { return disk.fill(); }},
                      DiskState{"readOnly", [](SmallTmpfs &disk) { return disk.setReadOnly(true); }},
                      DiskState{"fullWithJournal", [](SmallTmpfs &disk) { return disk.fill(); }, true},
                      DiskState{"readOnlyWithJournal",
                                [](SmallTmpfs &disk) { return disk.setReadOnly(true); }, true}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

TEST_F(FullDiskTest, UnreadableStoreThatCannotBeKeptAsideIsNeverReplaced) {
    const QByteArray damaged = "not a queue!";
    writeFileBytes(persistence.storePath(), damaged);
    // Filled only after the damaged store is written, so the room is missing just when the restore
    // tries to copy it aside.
    ASSERT_TRUE(disk.fill());
    QList<DownloadFileInfo> queue;
    persistence.restoreDownloadQueue(queue);
    EXPECT_TRUE(queue.isEmpty());

    // Room again later in the run: still no save replaces the store that was never copied.
    disk.freeUp();
    // The refusal is settled at the restore and lasts as long as this persistence object; free
    // space does not lift it.
    persistence.saveDownloadQueue(queueOf(1));
    EXPECT_EQ(persistence.storedText(), damaged);
    // The failed attempt must not leave a partial copy that could be mistaken for a complete one.
    EXPECT_TRUE(QDir(disk.path()).entryList({QStringLiteral("keep_data.unreadable-*")}).isEmpty());
}

} // namespace
