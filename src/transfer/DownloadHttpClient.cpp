#include "transfer/DownloadHttpClient.h"

#include "transfer/SaveFileBelow.h"

#include <QDateTime>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>

namespace {

// Bounds what Qt buffers for a reply; without it memory grows with the file.
constexpr qint64 readBufferBytes = 1024 * 1024;
// The most the client takes from the reply in one read: a readAll() copies everything the reply holds
// into one new array, which doubles the memory whenever Qt has let more than its limit through.
constexpr qint64 sliceBytes = readBufferBytes;
constexpr int progressIntervalMs = 500;

void consoleLine(const QString &text) {
    std::fputs(text.toLocal8Bit().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

qint64 nowSeconds() {
    return QDateTime::currentSecsSinceEpoch();
}

// Decimal digits only: no sign, no blanks, no overflow.
std::optional<qint64> parseDigits(const QByteArray &text) {
    if (text.isEmpty())
        return std::nullopt;
    qint64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const int digit = c - '0';
        if (value > (std::numeric_limits<qint64>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

struct ContentRange {
    qint64 first = 0;
    qint64 last = 0;
    std::optional<qint64> total; // absent for "*"
};

// Splits "bytes REST" (the unit in any case) and returns REST, or nothing.
std::optional<QByteArray> bytesUnitValue(const QByteArray &header) {
    const QByteArray value = header.trimmed();
    if (value.size() < 6 || value.left(6).toLower() != "bytes ")
        return std::nullopt;
    return value.mid(6);
}

// "bytes FIRST-LAST/TOTAL" or "bytes FIRST-LAST/*", with FIRST <= LAST < TOTAL; nothing otherwise.
std::optional<ContentRange> parseContentRange(const QByteArray &header) {
    const auto rest = bytesUnitValue(header);
    if (!rest)
        return std::nullopt;
    const qsizetype slash = rest->indexOf('/');
    const qsizetype dash = rest->indexOf('-');
    if (slash < 0 || dash < 0 || dash > slash)
        return std::nullopt;
    const auto first = parseDigits(rest->left(dash));
    const auto last = parseDigits(rest->mid(dash + 1, slash - dash - 1));
    if (!first || !last || *last < *first)
        return std::nullopt;
    ContentRange range{*first, *last, std::nullopt};
    const QByteArray total = rest->mid(slash + 1);
    if (total != "*") {
        range.total = parseDigits(total);
        if (!range.total || *range.total <= *last)
            return std::nullopt;
    }
    return range;
}

// The TOTAL of "bytes */TOTAL", as a 416 answer carries it.
std::optional<qint64> parseUnsatisfiedRangeTotal(const QByteArray &header) {
    const auto rest = bytesUnitValue(header);
    if (!rest || !rest->startsWith("*/"))
        return std::nullopt;
    return parseDigits(rest->mid(2));
}

int statusOf(const QNetworkReply *reply) {
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

bool isRedirect(int status) {
    return status >= 300 && status < 400;
}

} // namespace

DownloadHttpClient::DownloadHttpClient(QObject *parent) : QObject(parent) {
    m_updateTimer.setInterval(progressIntervalMs);
    connect(&m_updateTimer, &QTimer::timeout, this, &DownloadHttpClient::onTick);
}

DownloadHttpClient::~DownloadHttpClient() {
    if (QNetworkReply *reply = m_reply.data()) {
        disconnect(reply, nullptr, this, nullptr);
        reply->abort();
        reply->deleteLater();
    }
}

double DownloadHttpClient::averageSpeed(qint64 receivedBytes, qint64 elapsedSeconds) {
    if (elapsedSeconds <= 0 || receivedBytes <= 0)
        return 0.0;
    return static_cast<double>(receivedBytes) / static_cast<double>(elapsedSeconds) * 0.0009765625;
}

bool DownloadHttpClient::startTransfer(const QString &address, const QString &localSavePath,
                                       const QString &downloadFolder, qint64 fileIdx, qint64 size) {
    // Only http and https: Qt would also open file: and data: addresses.
    const QUrl url(address);
    if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")) ||
        url.host().isEmpty())
        return false;

    if (m_reply)
        stopTransfer();

    // The resume offset is the size of the very file that will be written; a missing file is made only
    // once an answer is accepted.
    beneath::SaveFile save = openSaveFileBelow(downloadFolder, localSavePath, false);
    if (!save.file && !save.file.missing) {
        consoleLine(QStringLiteral("error : cannot open %1: %2")
                        .arg(localSavePath, QString::fromStdString(save.file.error)));
        return false;
    }
    m_saveFd = std::move(save.file.fd);
    m_currentDownSize = save.file.size;
    m_downloadFolder = downloadFolder;
    m_size = size;
    m_fileIdx = fileIdx;
    m_recvSize = 0;
    m_saveFilePath = localSavePath;
    m_startTime = nowSeconds();
    m_expectedTotal = -1;
    m_bodyEnd = -1;
    m_headHandled = false;
    m_completeWithoutBody = false;
    m_refusal.clear();

    QNetworkRequest request(url);
    request.setRawHeader("Range", "bytes=" + QByteArray::number(m_currentDownSize) + "-");
    // A compressed body would not line up with the byte offsets of the file.
    request.setRawHeader("Accept-Encoding", "identity");
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setTransferTimeout(m_idleTimeoutMs);

    // Each transfer gets a connection of its own: on a connection kept alive from an earlier request Qt's
    // HTTP thread can start streaming the body before it has taken the read limit, and then holds more
    // than the limit for the rest of the transfer.
    if (m_transferNetwork)
        m_transferNetwork->deleteLater();
    m_transferNetwork = new QNetworkAccessManager(this);
    QNetworkReply *reply = m_transferNetwork->get(request);
    reply->setReadBufferSize(readBufferBytes);
    m_reply = reply;
    connect(reply, &QNetworkReply::metaDataChanged, this, &DownloadHttpClient::onResponseHead);
    connect(reply, &QNetworkReply::redirected, this, &DownloadHttpClient::onRedirected);
    connect(reply, &QNetworkReply::readyRead, this, &DownloadHttpClient::onBodyReady);
    connect(reply, &QNetworkReply::finished, this, &DownloadHttpClient::onFinished);

    consoleLine(QStringLiteral("download file path : ") + localSavePath);
    return true;
}

void DownloadHttpClient::stopTransfer() {
    if (m_reply)
        endTransfer(Ending::Stopped);
}

void DownloadHttpClient::onResponseHead() {
    if (!m_reply || m_headHandled)
        return;
    // Qt follows redirects itself and shows the head of every hop; only the last one describes the body.
    if (isRedirect(statusOf(m_reply)))
        return;
    handleResponseHead();
}

void DownloadHttpClient::onRedirected() {
    // Qt sends the next hop from a call it has just queued on this thread, through a new reader in its
    // HTTP thread that starts without any read limit (unbounded memory otherwise). Queued behind it, the
    // limit reaches that reader.
    QMetaObject::invokeMethod(
        this,
        [this, reply = m_reply] {
            if (reply && reply == m_reply)
                reply->setReadBufferSize(readBufferBytes);
        },
        Qt::QueuedConnection);
}

void DownloadHttpClient::handleResponseHead() {
    m_headHandled = true;
    m_startTime = nowSeconds();

    bool restartFile = false;
    QString why;
    if (!acceptResponse(&restartFile, &why)) {
        // Qt records its own error for a 4xx or 5xx answer right after this head and warns when an abort
        // came first; such a body is a short error page, so let it end and fail then.
        if (statusOf(m_reply) >= 400) {
            m_refusal = why;
            return;
        }
        endTransfer(Ending::Failed, why);
        return;
    }

    if (m_completeWithoutBody) {
        // Nothing to write; announce the start so the item passes through its usual states.
        if (m_actionDelegate)
            m_actionDelegate->onDownloadStarted(m_fileIdx);
        return;
    }

    if (m_expectedTotal >= 0 && m_expectedTotal != m_size && m_actionDelegate) {
        m_actionDelegate->onDownloadSizeChanged(m_fileIdx, m_expectedTotal);
        if (!m_reply)
            return;
    }
    if (!openOutput(restartFile)) {
        endTransfer(Ending::Failed, QStringLiteral("error : cannot open %1: %2").arg(m_saveFilePath, m_openError));
        return;
    }
    if (m_actionDelegate) {
        m_actionDelegate->onDownloadStarted(m_fileIdx);
        if (!m_reply)
            return;
    }
    m_updateTimer.start();
}

bool DownloadHttpClient::acceptResponse(bool *restartFile, QString *why) {
    const int status = statusOf(m_reply);
    const auto contentLength = parseDigits(m_reply->rawHeader("Content-Length").trimmed());

    const QByteArray coding = m_reply->rawHeader("Content-Encoding").trimmed().toLower();
    if (!coding.isEmpty() && coding != "identity") {
        *why =
            QStringLiteral("error : the server sent an encoded body (%1)").arg(QString::fromLatin1(coding));
        return false;
    }

    switch (status) {
    case 206: {
        const QByteArray header = m_reply->rawHeader("Content-Range");
        const auto range = parseContentRange(header);
        if (!range) {
            *why = QStringLiteral("error : unreadable Content-Range \"%1\"").arg(QString::fromLatin1(header));
            return false;
        }
        if (range->first != m_currentDownSize) {
            *why = QStringLiteral("error : the server answered from byte %1 instead of %2")
                       .arg(range->first)
                       .arg(m_currentDownSize);
            return false;
        }
        const qint64 rangeLength = range->last - range->first + 1;
        if (contentLength && *contentLength != rangeLength) {
            *why = QStringLiteral("error : Content-Length %1 does not match Content-Range \"%2\"")
                       .arg(*contentLength)
                       .arg(QString::fromLatin1(header));
            return false;
        }
        m_bodyEnd = range->last + 1;
        if (range->total)
            m_expectedTotal = *range->total;
        else if (contentLength)
            m_expectedTotal = *contentLength + m_currentDownSize;
        return true;
    }
    case 200:
        // The range was ignored and the body is the whole file: start the file again rather than append.
        *restartFile = m_currentDownSize > 0;
        if (contentLength)
            m_bodyEnd = m_expectedTotal = *contentLength;
        return true;
    case 416: {
        // Nothing left past the end of the file: complete when the file already has the item's size.
        const auto total = parseUnsatisfiedRangeTotal(m_reply->rawHeader("Content-Range"));
        if (m_size > 0 && m_currentDownSize == m_size && (!total || *total == m_currentDownSize)) {
            m_completeWithoutBody = true;
            return true;
        }
        *why = QStringLiteral("error : the server has no bytes from %1 on (HTTP 416)").arg(m_currentDownSize);
        return false;
    }
    default:
        *why = QStringLiteral("error : HTTP status %1").arg(status);
        return false;
    }
}

bool DownloadHttpClient::openOutput(bool restartFile) {
    if (m_outputFile.isOpen())
        m_outputFile.close();
    if (!m_saveFd.valid()) {
        beneath::SaveFile save = openSaveFileBelow(m_downloadFolder, m_saveFilePath, true);
        if (!save.file) {
            m_openError = QString::fromStdString(save.file.error);
            return false;
        }
        if (save.file.size != m_currentDownSize && !restartFile) {
            m_openError = QStringLiteral("the file appeared during the request");
            return false;
        }
        m_saveFd = std::move(save.file.fd);
    }
    // Unbuffered: every chunk reaches the file before the next is read, so a killed process leaves the
    // received prefix behind.
    const bool ready = m_outputFile.open(m_saveFd.release(), QIODevice::WriteOnly | QIODevice::Unbuffered,
                                         QFileDevice::AutoCloseHandle) &&
                       (!restartFile || m_outputFile.resize(0)) &&
                       m_outputFile.seek(restartFile ? 0 : m_currentDownSize);
    if (!ready) {
        m_openError = m_outputFile.errorString();
        return false;
    }
    if (restartFile)
        m_currentDownSize = 0;
    return true;
}

void DownloadHttpClient::onBodyReady() {
    if (!m_reply)
        return;
    if (!m_headHandled)
        onResponseHead();
    if (!m_reply)
        return;
    // A redirect's or an error page's body is not part of the file.
    const bool keep = m_outputFile.isOpen();
    while (m_reply && m_reply->bytesAvailable() > 0) {
        // Asking for exactly what the reply holds takes over the array Qt received it in, without a copy,
        // when that is one piece.
        const QByteArray piece = m_reply->read(std::min(m_reply->bytesAvailable(), sliceBytes));
        if (piece.isEmpty() || (keep && !writeChunk(piece)))
            return;
    }
}

bool DownloadHttpClient::writeChunk(const QByteArray &chunk) {
    if (m_bodyEnd >= 0 && m_currentDownSize + chunk.size() > m_bodyEnd) {
        endTransfer(
            Ending::Failed,
            QStringLiteral("error : the server sent more than the %1 bytes it announced").arg(m_bodyEnd));
        return false;
    }
    const char *data = chunk.constData();
    qint64 left = chunk.size();
    while (left > 0) {
        const qint64 written = m_outputFile.write(data, left);
        if (written <= 0) {
            endTransfer(Ending::Failed, QStringLiteral("error : cannot write %1: %2")
                                            .arg(m_saveFilePath, m_outputFile.errorString()));
            return false;
        }
        data += written;
        left -= written;
    }
    m_currentDownSize += chunk.size();
    m_recvSize += chunk.size();
    return true;
}

void DownloadHttpClient::onFinished() {
    if (!m_reply)
        return;
    const int status = statusOf(m_reply);
    if (!m_headHandled && status != 0 && !isRedirect(status)) {
        handleResponseHead();
        if (!m_reply)
            return;
    }
    if (m_outputFile.isOpen()) {
        // The last bytes may still wait in the reply's buffer.
        onBodyReady();
        if (!m_reply)
            return;
    }

    if (m_completeWithoutBody) {
        endTransfer(Ending::Completed);
        return;
    }
    if (!m_refusal.isEmpty()) {
        endTransfer(Ending::Failed, m_refusal);
        return;
    }
    if (m_reply->error() == QNetworkReply::OperationCanceledError) {
        // Only the transfer timeout cancels a reply here; a stop detaches the reply before aborting it.
        endTransfer(Ending::Failed,
                    QStringLiteral("error : nothing received for %1 ms").arg(m_idleTimeoutMs));
        return;
    }
    if (m_reply->error() != QNetworkReply::NoError) {
        endTransfer(Ending::Failed, QStringLiteral("error : ") + m_reply->errorString());
        return;
    }
    if (!m_headHandled) {
        endTransfer(Ending::Failed, QStringLiteral("error : the transfer ended without a usable response"));
        return;
    }
    // A clean end short of the announced size is not a complete file.
    const bool shortOfTotal = m_expectedTotal >= 0 && m_currentDownSize != m_expectedTotal;
    const bool shortOfBody = m_bodyEnd >= 0 && m_currentDownSize != m_bodyEnd;
    if (shortOfTotal || shortOfBody) {
        const qint64 expected = shortOfTotal ? m_expectedTotal : m_bodyEnd;
        endTransfer(Ending::Failed, QStringLiteral("error : the transfer ended at %1 of %2 bytes")
                                        .arg(m_currentDownSize)
                                        .arg(expected));
        return;
    }
    endTransfer(Ending::Completed);
}

void DownloadHttpClient::endTransfer(Ending ending, const QString &why) {
    // Disconnect before aborting: abort() emits finished at once, and a later transfer must never see
    // signals of this reply.
    if (QNetworkReply *reply = m_reply.data()) {
        m_reply = nullptr;
        disconnect(reply, nullptr, this, nullptr);
        if (reply->isRunning())
            reply->abort();
        reply->deleteLater();
    }
    m_updateTimer.stop();
    if (m_outputFile.isOpen())
        m_outputFile.close();
    m_saveFd.reset();

    const qint64 fileIdx = m_fileIdx;
    reportProgress();
    // The client is idle before the last notice, so the receiver may start the next transfer from it.
    switch (ending) {
    case Ending::Completed:
        if (m_actionDelegate)
            m_actionDelegate->onDownloadCompleted(fileIdx);
        break;
    case Ending::Failed:
        consoleLine(why);
        if (m_actionDelegate)
            m_actionDelegate->onDownloadFailed(fileIdx);
        break;
    case Ending::Stopped:
        break;
    }
}

void DownloadHttpClient::onTick() {
    reportProgress();
}

void DownloadHttpClient::reportProgress() {
    if (m_actionDelegate)
        m_actionDelegate->onDownloadProgress(m_fileIdx, m_currentDownSize, currentSpeed());
}

double DownloadHttpClient::currentSpeed() const {
    if (!m_headHandled)
        return 0.0;
    return averageSpeed(m_recvSize, nowSeconds() - m_startTime);
}
