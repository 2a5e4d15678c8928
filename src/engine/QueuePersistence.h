#pragma once

#include "engine/DownloadFileInfo.h"
#include "engine/DownloadQueue.h"
#include "engine/QueueJournal.h"

#include <QList>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace engine {

// The stored queue: Base64 of the AES-256-CBC cipher text of the queue's JSON, the `keep_data` value,
// kept in a file of its own beside the settings, which always holds a whole queue. A save appends what
// changed since the last one to the journal beside it (QueueJournal), flushed; the store is written
// whole again (and the journal removed) when the journal passes a quarter of the store's size, on a save
// of the whole queue (stop and quit) and for an empty queue. A whole store is written beside its place,
// flushed, read back and only then renamed into place. A restore reads the store and replays its
// journal. A stored queue that cannot be read is copied aside before anything can overwrite it, and
// when it cannot be copied (or not even opened) no save of this run replaces it.
class QueuePersistence {
public:
    // The store at `storePath` and its journal, both enciphered under `key`.
    QueuePersistence(QString storePath, protocol::AES256Cryption key);
    ~QueuePersistence();

    const QString &storePath() const { return m_storePath; }

    enum class SaveKind {
        Changes, // what changed goes to the journal, unless it is time to write the store whole
        Whole,   // the store is written whole when the journal holds anything or the queue changed
    };
    // `changes` says which rows may have changed since the last save (any row, when not given).
    void saveDownloadQueue(const QList<DownloadFileInfo> &queue, const QueueChanges &changes = {},
                           SaveKind kind = SaveKind::Changes);
    // Appends the stored items to `queue`; a transferring item comes back waiting with no failures.
    void restoreDownloadQueue(QList<DownloadFileInfo> &queue);

    // The store's text as it is on disk (empty when there is none); the journal's changes are not in it.
    QByteArray storedText() const;
    const QString &journalPath() const { return m_journal.path(); }

    // False once restore found a store it could neither read nor keep aside.
    bool storeMayBeOverwritten() const { return !m_savesRefused; }

private:
    // How a read of the store file went: no file, read to its end, or why it cannot be read.
    struct StoreRead {
        enum State { Missing, Read, Unreadable } state = Missing;
        QString reason;
        qint64 bytes = 0;
    };

    // What restore finds at the store path: nothing, the stored items, a text that is no valid stored
    // queue, or why it cannot be read.
    struct Restored {
        enum State { Missing, Read, Invalid, Unreadable } state = Missing;
        std::optional<QList<DownloadFileInfo>> items;
        QString reason;
        QByteArray digest;
        qint64 bytes = 0;
    };

    // An item as last stored, by what a save compares: its file number and hashes of its number fields
    // and of its texts (24 bytes a row, beside items of several hundred).
    struct StoredItem {
        qint64 fileIndex = 0;
        size_t numbers = 0;
        size_t texts = 0;
    };
    static StoredItem storedItem(const DownloadFileInfo &item);
    static std::vector<StoredItem> storedItems(const QList<DownloadFileInfo> &queue);

    // The journal record that turns the stored queue into `queue`, and the stored items after it;
    // nothing when the queue is as stored.
    std::optional<JournalRecord> changesSinceStored(const QList<DownloadFileInfo> &queue,
                                                    const QueueChanges &changes,
                                                    std::vector<StoredItem> &after) const;
    bool writeWholeStore(const QList<DownloadFileInfo> &queue);
    // Reads the store file (a regular file only) a piece at a time, handing each piece to `consume`.
    StoreRead readStorePieces(const std::function<void(QByteArrayView)> &consume) const;
    Restored readAndDecodeStore() const;
    void keepUnreadableAside(const QByteArray &text);
    void refuseSaves(const QString &why);

    QString m_storePath;
    protocol::AES256Cryption m_key;
    bool m_savesRefused = false;
    // The digest and size of the store on disk, when this process knows what it holds.
    std::optional<QByteArray> m_storeDigest;
    qint64 m_storeBytes = 0;
    // Which file that is: a store that another program replaced takes the whole queue again.
    std::optional<std::pair<quint64, quint64>> m_storeFile;
    std::optional<std::pair<quint64, quint64>> storeFileNow() const;
    // The queue as the store and the journal hold it, and whether the store alone holds it (so that a
    // new journal may start from it).
    std::vector<StoredItem> m_stored;
    bool m_storeAloneHoldsIt = false;
    // Changes given with saves that could not be written, for the next save.
    QueueChanges m_unsaved{{}, false};
    QueueJournal m_journal;
};

} // namespace engine
