#pragma once

#include "transfer/DownloadClientActionDelegate.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

namespace transfer {

class GridLibrary;

// Moves one file through the fast-download library: turns the download address into the library's
// start record, then polls the library and reports what its status records say.
class DownloadGridClient : public QObject, public DownloadTransferClient {
    Q_OBJECT
public:
    explicit DownloadGridClient(const GridLibrary &library, QObject *parent = nullptr);

    void setActionDelegate(DownloadClientActionDelegate *delegate) { m_actionDelegate = delegate; }
    // How long a transfer may hold the same number of bytes (or give no readable status) before it
    // counts as failed.
    void setIdleTimeout(int milliseconds) { m_idleTimeoutMs = milliseconds; }

    // Only plain http: the library speaks nothing else, and an https address sent in the clear would
    // give its query (tokens and all) away.
    bool acceptsAddress(const QString &address) const override;
    bool startTransfer(const QString &address, const QString &localSavePath, const QString &downloadFolder,
                       qint64 fileIdx, qint64 size) override;
    // A grid transfer runs exactly while its status is polled.
    bool isTransferring() const override { return m_updateTimer.isActive(); }
    void stopTransfer() override;
    // The library's side folder, left behind when another client completed the file.
    void discardPartialState(const QString &localSavePath, const QString &downloadFolder) override;

    // One poll of the library's status; the timer calls it.
    void poll();

private:
    // Stops polling and the library and reports the attempt as failed.
    void failAttempt(qint64 fileIdx, const QString &why);
    // Fails the attempt once the transfer has held the same bytes for the idle limit.
    void failWhenIdle(qint64 fileIdx);

    const GridLibrary &m_library;
    DownloadClientActionDelegate *m_actionDelegate = nullptr;
    QTimer m_updateTimer;
    int m_idleTimeoutMs = 60000;
    qint64 m_fileIdx = -1;
    // Progress notices keep the manager's pace of two a second, however often the library is polled.
    QElapsedTimer m_sinceProgressNotice;
    QElapsedTimer m_sinceProgress;
    qint64 m_lastHeld = -1;
    qint64 m_lastReceived = -1;
};

} // namespace transfer
