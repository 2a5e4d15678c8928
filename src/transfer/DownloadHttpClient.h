#pragma once

#include "protocol/CurlMultiDriver.h"
#include "transfer/DownloadClientActionDelegate.h"
#include "transfer/common/AnswerPolicy.h"
#include "transfer/common/BeneathPath.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef void CURL;
struct curl_slist;

namespace transfer {

// Moves one file over HTTP into its save path, resuming a partial file with a Range request. The file
// at the save path always stays a correct prefix of the remote file: the shared answer policy decides
// what each answer means, and only a body that continues the file is written.
//
// libcurl's multi interface runs on the Qt event loop (socket notifiers and one timer), so every notice
// comes from the main thread without locks. One multi handle and one easy handle live as long as the
// client, so a connection to a file host is kept alive from one file to the next. The body goes straight
// from libcurl's receive buffer to the file: the memory a transfer holds is that buffer, whatever the
// server, redirects or connection reuse do.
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
    bool isTransferring() const override { return m_running; }
    void stopTransfer() override;

    // Average rate in KiB/s over whole seconds; 0 before the first whole second or the first byte.
    static double averageSpeed(qint64 receivedBytes, qint64 elapsedSeconds);

private:
    enum class Ending { Completed, Failed, Stopped };

    bool takeHead();
    void keepValidator(const std::string &value);
    size_t takeBody(const char *data, size_t length);
    bool compareWithFile(const char *data, qint64 length);
    void complete();
    void announceHead();
    void collectEndings();
    void finish(int curlResult);
    void onIdleCheck();
    // Detaches the transfer, closes the file, reports the final progress and then the ending.
    void endTransfer(Ending ending, const QString &why = {});
    void reportProgress();
    double currentSpeed() const;

    static size_t onHeaderLine(char *data, size_t size, size_t count, void *self);
    static size_t onBodyData(char *data, size_t size, size_t count, void *self);

    DownloadClientActionDelegate *m_actionDelegate = nullptr;
    std::unique_ptr<protocol::CurlMultiDriver> m_driver;
    CURL *m_easy = nullptr;
    curl_slist *m_requestHeaders = nullptr;
    char m_errorText[256] = {}; // libcurl's CURL_ERROR_SIZE
    QTimer m_updateTimer;
    QTimer m_idleTimer;
    QElapsedTimer m_sinceActivity;
    // The save file, opened below the download folder without following a link; every write, truncation
    // and size goes through it, never through the path again.
    int m_outputFd = -1;
    beneath::UniqueFd m_folderFd; // the folder that holds the save file, and the file's name in it
    std::string m_fileName;
    bool m_running = false;
    QString m_saveFilePath;
    QString m_downloadFolder;
    qint64 m_currentDownSize = 0;
    qint64 m_size = 0;
    qint64 m_recvSize = 0;
    qint64 m_fileIdx = 0;
    qint64 m_startTime = 0;

    // The answer being received: its header values, then the policy's decision on them.
    long m_status = 0;
    std::optional<std::string> m_contentRange, m_contentLength, m_contentEncoding, m_etag, m_lastModified;
    // The validator kept with the partial file when the transfer started; sent in If-Range.
    std::string m_keptValidator;
    // File offset of the next body byte. A reread whole answer starts at 0 and is compared with the file
    // up to the size it had (`m_heldBytes`) before anything is written.
    qint64 m_bodyAt = 0;
    qint64 m_heldBytes = 0;
    bool m_validatorAfterReread = false;
    std::vector<char> m_compareBuffer;
    bool m_hasLocation = false;
    bool m_headJudged = false;
    bool m_headAnnounced = false;
    transfer::AnswerDecision m_decision;
    QString m_failure; // why the transfer fails, once something in a callback decided it
    bool m_bodyCut = false;
    int m_idleTimeoutMs = 60000;
};

} // namespace transfer
