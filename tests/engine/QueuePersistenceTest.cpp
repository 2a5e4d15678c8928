#include "engine/QueuePersistence.h"
#include "protocol/AES256Cryption.h"
#include "support/EngineHarness.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

class QueuePersistenceTest : public ::testing::Test {
protected:
    QueuePersistenceTest() : persistence(dir.path() + QStringLiteral("/keep_data")) {
        AES256Cryption::configure(QLatin1String(EngineHarness::keyHex), QLatin1String(EngineHarness::ivHex));
    }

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

    QList<DownloadFileInfo> restored() {
        QList<DownloadFileInfo> queue;
        persistence.restoreDownloadQueue(queue);
        return queue;
    }

    QStringList asideFiles() const {
        return QDir(dir.path()).entryList({QStringLiteral("keep_data.unreadable-*")}, QDir::Files);
    }

    QTemporaryDir dir;
    QueuePersistence persistence;
};

TEST_F(QueuePersistenceTest, RestoreGivesBackTheQueueWithTransferringItemsWaiting) {
    const QList<DownloadFileInfo> saved{item(1, DownloadStatus::ITEM_STATE_TRANS, 3),
                                        item(2, DownloadStatus::ITEM_STATE_DEFER, 3),
                                        item(3, DownloadStatus::ITEM_STATE_STOP),
                                        item(4, DownloadStatus::ITEM_STATE_ERROR, 5)};
    persistence.saveDownloadQueue(saved);

    QList<DownloadFileInfo> queue{item(90, DownloadStatus::ITEM_STATE_WAIT), item(91, DownloadStatus::ITEM_STATE_WAIT)};
    persistence.restoreDownloadQueue(queue);

    QList<DownloadFileInfo> expected{queue[0], queue[1]};
    expected += saved;
    expected[2].status = DownloadStatus::ITEM_STATE_WAIT;
    expected[2].reDownCount = 0;
    EXPECT_EQ(queue, expected);
    EXPECT_FALSE(QFile::exists(persistence.storePath() + QStringLiteral(".tmp")));
}

TEST_F(QueuePersistenceTest, StoredQueueIsCipherTextNotPlainJson) {
    persistence.saveDownloadQueue({item(1, DownloadStatus::ITEM_STATE_WAIT)});
    const QByteArray stored = persistence.storedText();
    EXPECT_FALSE(stored.contains("fileName"));
    EXPECT_FALSE(QByteArray::fromBase64(stored, QByteArray::AbortOnBase64DecodingErrors).isEmpty());
}

TEST_F(QueuePersistenceTest, EmptyQueueIsStoredAsEmptyTextAndRestoresNothing) {
    persistence.saveDownloadQueue({item(1, DownloadStatus::ITEM_STATE_WAIT)});
    persistence.saveDownloadQueue({});
    EXPECT_TRUE(QFile::exists(persistence.storePath()));
    EXPECT_TRUE(persistence.storedText().isEmpty());
    EXPECT_TRUE(restored().isEmpty());
    EXPECT_TRUE(asideFiles().isEmpty());
}

struct Damage {
    const char *name;
    std::function<QByteArray(QByteArray)> apply;
};
void PrintTo(const Damage &testCase, std::ostream *out) { *out << testCase.name; }

class DamagedStoreTest : public QueuePersistenceTest, public ::testing::WithParamInterface<Damage> {};

// A stored queue that cannot be read restores nothing, and is kept aside before a save replaces it.
TEST_P(DamagedStoreTest, RestoresNothingAndKeepsTheTextAside) {
    persistence.saveDownloadQueue({item(1, DownloadStatus::ITEM_STATE_WAIT), item(2, DownloadStatus::ITEM_STATE_WAIT)});
    const QByteArray damaged = GetParam().apply(persistence.storedText());
    writeFileBytes(persistence.storePath(), damaged);

    EXPECT_TRUE(restored().isEmpty());
    const QStringList aside = asideFiles();
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(readFileBytes(dir.path() + QLatin1Char('/') + aside.first()), damaged);
}

QByteArray storeOf(const QByteArray &plain) { return AES256Cryption::encrypt(plain); }

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedStoreTest,
    ::testing::Values(Damage{"lineBreak", [](QByteArray text) { return text.insert(8, '\n'); }},
                      Damage{"cutShort", [](QByteArray text) { return text.left(text.size() - 3); }},
                      Damage{"notBase64", [](QByteArray) { return QByteArray("not a queue!"); }},
                      Damage{"itemWithStatus9",
                             [](QByteArray) {
                                 return storeOf(R"([{"fileName":"a","fileDir":"","serverFileName":"","localSavePath":"",)"
                                                R"("size":1,"currentSize":0,"bbsIndex":1,"fileIndex":1,"userID":"",)"
                                                R"("userPW":"","speed":0,"status":9,"reDownCount":0}])");
                             }},
                      Damage{"notAnArray", [](QByteArray) { return storeOf(R"({"fileName":"a"})"); }}),
    [](const auto &testCase) { return std::string(testCase.param.name); });

TEST_F(QueuePersistenceTest, QueueThatCannotBeEncipheredLeavesTheStoredQueue) {
    persistence.saveDownloadQueue({item(1, DownloadStatus::ITEM_STATE_WAIT)});
    const QByteArray before = persistence.storedText();
    AES256Cryption::configure(QStringLiteral("00zz"), QLatin1String(EngineHarness::ivHex)); // no valid key
    persistence.saveDownloadQueue({item(2, DownloadStatus::ITEM_STATE_WAIT)});
    EXPECT_EQ(persistence.storedText(), before);
}

} // namespace
