#pragma once

#include "transfer/DownloadClientActionDelegate.h"

#include "BeneathPath.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

class QNetworkReply;

// Moves one file over HTTP into its save path, resuming a partial file with a Range request. The file
// at the save path always stays a correct prefix of the remote file: only a body that continues it is
// appended.
class DownloadHttpClient : public QObject, public DownloadTransferClient {
    Q_OBJECT
public:
    explicit DownloadHttpClient(QObject *parent = nullptr);
    ~DownloadHttpClient() override;

    void setActionDelegate(DownloadClientActionDelegate *delegate) { m_actionDelegate = delegate; }
    // Inactivity limit of a transfer; a transfer that receives nothing for this long fails.
    void setIdleTimeout(int milliseconds) { m_idleTimeoutMs = milliseconds; }

    bool startTransfer(const QString &address, const QString &localSavePath, const QString &downloadFolder,
                       qint64 fileIdx, qint64 size) override;
    bool isTransferring() const override { return m_reply != nullptr; }
    void stopTransfer() override;

    // Average rate in KiB/s over whole seconds; 0 before the first whole second or the first byte.
    static double averageSpeed(qint64 receivedBytes, qint64 elapsedSeconds);

private:
    enum class Ending { Completed, Failed, Stopped };

    void onResponseHead();
    void onRedirected();
    void onBodyReady();
    void onFinished();
    void onTick();
    void handleResponseHead();
    // Checks the status and range of the head against the file; false (with the reason) when the body
    // must not be written. Sets the expected sizes; `restartFile` when the body is the whole file.
    bool acceptResponse(bool *restartFile, QString *why);
    bool openOutput(bool restartFile);
    bool writeChunk(const QByteArray &chunk);
    // Detaches and aborts the reply, closes the file, reports the final progress and then the ending.
    void endTransfer(Ending ending, const QString &why = {});
    void reportProgress();
    double currentSpeed() const;

    // A network of its own for each transfer (see startTransfer).
    QPointer<QNetworkAccessManager> m_transferNetwork;
    DownloadClientActionDelegate *m_actionDelegate = nullptr;
    QPointer<QNetworkReply> m_reply;
    QFile m_outputFile;
    beneath::UniqueFd m_saveFd; // the save file from the start until the output takes it over
    QTimer m_updateTimer;
    QString m_saveFilePath;
    QString m_downloadFolder;
    QString m_openError;
    qint64 m_currentDownSize = 0;
    qint64 m_size = 0;
    qint64 m_recvSize = 0;
    qint64 m_fileIdx = 0;
    qint64 m_startTime = 0;
    // Size of the whole file from Content-Range or Content-Length, and the file size at which this
    // response's body ends; -1 when unknown.
    qint64 m_expectedTotal = -1;
    qint64 m_bodyEnd = -1;
    bool m_headHandled = false;
    bool m_completeWithoutBody = false; // 416 on a file that already has the item's size
    QString m_refusal;                  // why a 4xx or 5xx answer is refused; reported when it ends
    int m_idleTimeoutMs = 60000;
};
