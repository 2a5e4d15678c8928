#pragma once

#include "transfer/DownloadClientActionDelegate.h"

#include <QObject>
#include <QTimer>

class GridLibrary;

// Moves one file through the fast-download library: turns the download address into the library's
// start record, then polls the library twice a second and reports what its status records say.
class DownloadGridClient : public QObject, public DownloadTransferClient {
    Q_OBJECT
public:
    explicit DownloadGridClient(const GridLibrary &library, QObject *parent = nullptr);

    void setActionDelegate(DownloadClientActionDelegate *delegate) { m_actionDelegate = delegate; }

    bool startTransfer(const QString &address, const QString &localSavePath, const QString &downloadFolder,
                       qint64 fileIdx, qint64 size) override;
    // A grid transfer runs exactly while its status is polled.
    bool isTransferring() const override { return m_updateTimer.isActive(); }
    void stopTransfer() override;
    // The library's side folder of segments, left behind when another client completed the file.
    void discardPartialState(const QString &localSavePath, const QString &downloadFolder) override;

    // One poll of the library's status; the timer calls it twice a second.
    void poll();

private:
    const GridLibrary &m_library;
    DownloadClientActionDelegate *m_actionDelegate = nullptr;
    QTimer m_updateTimer;
};
