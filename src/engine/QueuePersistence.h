#pragma once

#include "engine/DownloadFileInfo.h"

#include <QList>
#include <QString>

// The stored queue: Base64 of the AES-256-CBC cipher text of the queue's JSON, the `keep_data` value,
// kept in a file of its own beside the settings. Every save is atomic and flushed; a stored queue that
// cannot be read is copied aside before anything can overwrite it, and when it cannot be copied (or not
// even opened) no save of this run replaces it.
class QueuePersistence {
public:
    explicit QueuePersistence(QString storePath);

    const QString &storePath() const { return m_storePath; }

    void saveDownloadQueue(const QList<DownloadFileInfo> &queue);
    // Appends the stored items to `queue`; a transferring item comes back waiting with no failures.
    void restoreDownloadQueue(QList<DownloadFileInfo> &queue);

    // The stored text as it is on disk (empty when there is none).
    QByteArray storedText() const;

    // False once restore found a store it could neither read nor keep aside.
    bool storeMayBeOverwritten() const { return !m_savesRefused; }

private:
    // What restore finds at the store path: nothing, its bytes, or why it cannot be read.
    struct StoreContents {
        enum State { Missing, Read, Unreadable } state = Missing;
        QByteArray bytes;
        QString reason;
    };

    bool writeStoredText(const QByteArray &text);
    StoreContents readStore() const;
    void keepUnreadableAside(const QByteArray &text);
    void refuseSaves(const QString &why);

    QString m_storePath;
    bool m_savesRefused = false;
};
