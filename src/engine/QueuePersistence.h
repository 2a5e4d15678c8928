#pragma once

#include "engine/DownloadFileInfo.h"
#include "engine/DurableFile.h"
#include "protocol/AES256Cryption.h"

#include <QList>
#include <QString>

#include <vector>

namespace engine {

// The stored queue: Base64 of the AES-256-CBC cipher text of the queue's JSON, the `keep_data` value,
// kept in a file of its own beside the settings. Every save is atomic and flushed; a stored queue that
// cannot be read is copied aside before anything can overwrite it, and when it cannot be copied (or not
// even opened) no save of this run replaces it.
class QueuePersistence {
public:
    // The store at `storePath`, enciphered under `key`.
    QueuePersistence(QString storePath, protocol::AES256Cryption key);

    const QString &storePath() const { return m_storePath; }

    void saveDownloadQueue(const QList<DownloadFileInfo> &queue);
    // Appends the stored items to `queue`; a transferring item comes back waiting with no failures.
    void restoreDownloadQueue(QList<DownloadFileInfo> &queue);

    // The stored text as it is on disk (empty when there is none).
    QByteArray storedText() const;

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
    };

    // The stored text of the queue, valid until the next save; empty when it cannot be enciphered. An
    // item whose record is the one encoded at an earlier save is not encoded again, and the text is
    // enciphered only from the first item that differs from the last text on.
    QByteArrayView encodeQueue(const QList<DownloadFileInfo> &queue);
    // `unchanged`: how many leading bytes the text shares with the one written last.
    bool writeStoredText(QByteArrayView text, qsizetype unchanged);
    // Reads the store file (a regular file only) a piece at a time, handing each piece to `consume`.
    StoreRead readStorePieces(const std::function<void(QByteArrayView)> &consume) const;
    Restored readAndDecodeStore() const;
    void keepUnreadableAside(const QByteArray &text);
    void refuseSaves(const QString &why);

    QString m_storePath;
    protocol::AES256Cryption m_key;
    bool m_savesRefused = false;
    struct EncodedItem {
        DownloadFileInfo record;
        QByteArray json; // null once a later save took it over
    };
    // The items of the last save in its order, each with its JSON.
    std::vector<EncodedItem> m_encoded;
    std::vector<EncodedItem> m_next;
    protocol::AES256IncrementalEncryption m_cipher;
    DurableRewriter m_store;
};

} // namespace engine
