#pragma once

#include "engine/DownloadFileInfo.h"
#include "protocol/AES256Cryption.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>
#include <vector>

#include <sys/types.h>

namespace engine {

// What one gathered save changed: how the queue of the save before becomes this save's queue. Rows are
// named by their place, so that two items with one file number (as an old store may hold) stay apart.
struct JournalRecord {
    // Rows [to, to + count) of the new queue are rows [from, from + count) of the one before.
    struct Run {
        qsizetype to = 0;
        qsizetype from = 0;
        qsizetype count = 0;
    };
    // New values of the number fields of one row (of the new queue); `fields` says which.
    struct Patch {
        enum Field : quint8 {
            Size = 1,
            CurrentSize = 2,
            BbsIndex = 4,
            ReDownCount = 8,
            Status = 16,
            Speed = 32,
        };
        qsizetype row = 0;
        quint8 fields = 0;
        DownloadFileInfo values; // only the fields named are read
    };

    qsizetype rows = 0; // the new queue's length
    std::vector<Run> runs;
    std::vector<Patch> patches;
    // Rows given whole: those that no run covers, in order, then these rows.
    std::vector<qsizetype> replaced;
    // The records of those rows: read from the journal, or written from `queue` (the new queue's rows
    // `wholeRows`), so that a large order is not copied for its record.
    QList<DownloadFileInfo> items;
    std::vector<qsizetype> wholeRows;

    QByteArray encode(const QList<DownloadFileInfo> &queue) const;
    static std::optional<JournalRecord> decode(QByteArrayView bytes);
    // Turns `queue` (the queue of the save before) into the new one; false, and `queue` unchanged, when
    // the record does not fit it.
    bool applyTo(QList<DownloadFileInfo> &queue) const;
};

// The journal beside the store (`store` + ".journal", readable by this user only): a head that names
// the store it belongs to by its digest, then one frame per gathered save, appended and flushed. A frame
// is the length of its cipher bytes, the cipher bytes of one JournalRecord (AES-256-CBC under the key and
// IV of the store) and a CRC-32 of both; a frame cut short or damaged ends the journal there.
class QueueJournal {
public:
    // The journal of the store at `storePath`, its records enciphered under the store's `cipher`.
    QueueJournal(QString storePath, const protocol::AES256Cryption &cipher);
    ~QueueJournal();
    QueueJournal(const QueueJournal &) = delete;
    QueueJournal &operator=(const QueueJournal &) = delete;

    const QString &path() const { return m_path; }
    // Bytes of the journal as this process knows it (head and whole frames); 0 when it has none.
    qint64 size() const { return m_size; }
    // Whether frames have been appended since the store was written.
    bool holdsChanges() const { return m_size > headSize; }

    // Replays onto `queue` the frames of the journal that belongs to the store of digest `store`, up to
    // the first that is cut short or damaged; a journal of another store is not replayed. Afterwards the
    // journal is this process's to append to (from its last whole frame) or, when it was not replayed,
    // to replace. Reads only.
    void replay(const QByteArray &store, QList<DownloadFileInfo> &queue);

    // Appends a frame of `record`, flushed; starts a new journal for the store of digest `store` when
    // there is none of this process. Untrusted: the journal on disk is not the one this process left
    // (another program replaced or wrote into it), so the store must be written whole instead.
    enum class Append { Done, Failed, Untrusted };
    Append append(const QByteArray &store, QByteArrayView record, QString *error);
    // The size of the frame that `record` makes, with the head when a new journal starts.
    qint64 frameSize(qsizetype recordBytes) const;

    // Removes the journal (once the store holds every change, or before a store that it does not belong
    // to replaces its own).
    void remove();
    // Whether the journal on disk may belong to the store on disk, as far as this process knows.
    bool mayBelongToStore() const { return m_ours; }

    static constexpr qint64 headSize = 4 + 32 + 4;

private:
    bool reopen();
    void forget();

    QString m_path;
    int m_fd = -1;
    qint64 m_size = 0;
    bool m_ours = false;     // the journal on disk is the one this process replayed or wrote
    QByteArray m_head;       // as written, to check before appending
    quint32 m_lastCheck = 0; // the CRC that ends the journal
    dev_t m_device = 0;
    ino_t m_inode = 0;
    protocol::AES256RecordCipher m_cipher;
};

} // namespace engine
