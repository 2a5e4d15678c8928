#pragma once

#include "engine/DownloadFileInfo.h"

#include <QList>
#include <QString>

// The stored queue: Base64 of the AES-256-CBC cipher text of the queue's JSON, the `keep_data` value,
// kept in a file of its own beside the settings. Every save is atomic and flushed; a stored queue that
// cannot be read is copied aside before anything can overwrite it.
class QueuePersistence {
public:
    explicit QueuePersistence(QString storePath);

    const QString &storePath() const { return m_storePath; }

    void saveDownloadQueue(const QList<DownloadFileInfo> &queue);
    // Appends the stored items to `queue`; a transferring item comes back waiting with no failures.
    void restoreDownloadQueue(QList<DownloadFileInfo> &queue);

    // The stored text as it is on disk (empty when there is none).
    QByteArray storedText() const;

private:
    bool writeStoredText(const QByteArray &text);
    void keepUnreadableAside(const QByteArray &text);

    QString m_storePath;
};
