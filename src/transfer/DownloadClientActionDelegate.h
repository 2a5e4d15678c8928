#pragma once

#include <QString>
#include <QtGlobal>

namespace transfer {

// What a transfer client reports about the item it fetches; every notice names the item by its
// `fileIndex`. All notices arrive on the main thread.
class DownloadClientActionDelegate {
public:
    virtual ~DownloadClientActionDelegate() = default;

    virtual void onDownloadStarted(qint64 fileIdx) = 0;
    virtual void onDownloadSizeChanged(qint64 fileIdx, qint64 size) = 0;
    virtual void onDownloadProgress(qint64 fileIdx, qint64 currentSize, double speed) = 0;
    virtual void onDownloadCompleted(qint64 fileIdx) = 0;
    // `reason` says why, as the console line said it: the host's answer, the transport's error, the refusal.
    virtual void onDownloadFailed(qint64 fileIdx, const QString &reason) = 0;
};

// The operations the manager needs of either transfer client.
class DownloadTransferClient {
public:
    virtual ~DownloadTransferClient() = default;

    // Whether this client can fetch the address at all; the manager offers it no other.
    virtual bool acceptsAddress(const QString &address) const {
        Q_UNUSED(address);
        return true;
    }
    // True when the transfer was started and will be reported with `fileIdx`; false when it cannot be.
    // The save file and its folders are opened or created below `downloadFolder` without following
    // any link there.
    virtual bool startTransfer(const QString &address, const QString &localSavePath,
                               const QString &downloadFolder, qint64 fileIdx, qint64 size) = 0;
    virtual bool isTransferring() const = 0;
    // Ends the running transfer without a completion or failure notice; the partial file stays.
    virtual void stopTransfer() = 0;
    // Drops what the client keeps beside a save file that is now complete, whichever client finished it.
    virtual void discardPartialState(const QString &localSavePath, const QString &downloadFolder) {
        Q_UNUSED(localSavePath);
        Q_UNUSED(downloadFolder);
    }
};

} // namespace transfer
