#include "transfer/DownloadHttpClient.h"

#include "transfer/SaveFileBelow.h"
#include "transfer/TransferLog.h"
#include "transfer/common/ContentRange.h"
#include "transfer/common/KeptValidator.h"

#include <QDateTime>
#include <QUrl>

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <unistd.h>

namespace transfer {

using transfer::AnswerAction;
using transfer::AnswerPolicy;
using transfer::BodyEnding;
using transfer::BodySlice;

namespace {

// libcurl's receive buffer: the most body bytes the client ever holds, and the largest piece written
// to the file at once.
constexpr long receiveBufferBytes = 512 * 1024;
constexpr int progressIntervalMs = 500;

qint64 nowSeconds() {
    return QDateTime::currentSecsSinceEpoch();
}

bool startsWithNoCase(std::string_view line, std::string_view prefix) {
    if (line.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

// The value of a header line "Name: value\r\n" whose name (with the colon) is `name`, or nothing.
std::optional<std::string_view> headerValue(std::string_view line, std::string_view name) {
    if (!startsWithNoCase(line, name))
        return std::nullopt;
    return transfer::trimBlanks(line.substr(name.size()));
}

// The address as the request carries it: scheme and host as QUrl encodes them, the path and query
// exactly as written, with only bytes that cannot stand in a request line (spaces, controls, non-ASCII as
// UTF-8) percent-encoded. QUrl would also rewrite escapes such as %7E, and a host may tell those apart.
std::string wireAddress(const QString &address) {
    static const char hex[] = "0123456789ABCDEF";
    const qsizetype authority = address.indexOf(QLatin1String("://")) + 3;
    qsizetype rest = authority;
    while (rest < address.size() && !QStringView(u"/?#").contains(address[rest]))
        ++rest;
    std::string wire = QUrl(address.left(rest)).toEncoded().toStdString();
    for (const char c : address.mid(rest).toUtf8()) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte > 0x20 && byte < 0x7f) {
            wire += c;
        } else {
            wire += '%';
            wire += hex[byte >> 4];
            wire += hex[byte & 0xf];
        }
    }
    return wire;
}

QString systemError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

DownloadHttpClient::DownloadHttpClient(QObject *parent)
    : QObject(parent), m_driver(std::make_unique<protocol::CurlMultiDriver>([this] {
          // Notices go out here, outside libcurl's callbacks, so that a receiver may stop or start a
          // transfer.
          announceHead();
          collectEndings();
      })) {
    m_updateTimer.setInterval(progressIntervalMs);
    connect(&m_updateTimer, &QTimer::timeout, this, &DownloadHttpClient::reportProgress);
    m_idleTimer.setSingleShot(true);
    connect(&m_idleTimer, &QTimer::timeout, this, &DownloadHttpClient::onIdleCheck);
    m_easy = curl_easy_init();
    curl_easy_setopt(m_easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(m_easy, CURLOPT_BUFFERSIZE, receiveBufferBytes);
    curl_easy_setopt(m_easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(m_easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(m_easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(m_easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(m_easy, CURLOPT_PROXY, "");      // no proxy from the environment
    curl_easy_setopt(m_easy, CURLOPT_PATH_AS_IS, 1L); // "/./" and "/../" go to the host as written
    curl_easy_setopt(m_easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(m_easy, CURLOPT_USERAGENT, "TessarinX/" TESSARINX_VERSION);
    curl_easy_setopt(m_easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(m_easy, CURLOPT_ERRORBUFFER, m_errorText);
    curl_easy_setopt(m_easy, CURLOPT_HEADERFUNCTION, &DownloadHttpClient::onHeaderLine);
    curl_easy_setopt(m_easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(m_easy, CURLOPT_WRITEFUNCTION, &DownloadHttpClient::onBodyData);
    curl_easy_setopt(m_easy, CURLOPT_WRITEDATA, this);
}

DownloadHttpClient::~DownloadHttpClient() {
    if (m_running)
        curl_multi_remove_handle(m_driver->multi(), m_easy);
    curl_easy_cleanup(m_easy);
    m_driver.reset();
    curl_slist_free_all(m_requestHeaders);
    if (m_outputFd >= 0)
        ::close(m_outputFd);
}

double DownloadHttpClient::averageSpeed(qint64 receivedBytes, qint64 elapsedSeconds) {
    if (elapsedSeconds <= 0 || receivedBytes <= 0)
        return 0.0;
    return static_cast<double>(receivedBytes) / static_cast<double>(elapsedSeconds) * 0.0009765625;
}

bool DownloadHttpClient::startTransfer(const QString &address, const QString &localSavePath,
                                       const QString &downloadFolder, qint64 fileIdx, qint64 size) {
    const QUrl url(address);
    if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")) ||
        url.host().isEmpty())
        return false;

    if (m_running)
        stopTransfer();

    m_saveFilePath = localSavePath;
    m_downloadFolder = downloadFolder;
    if (m_outputFd >= 0) {
        ::close(m_outputFd);
        m_outputFd = -1;
    }
    // A missing file (or folder) is made once an answer needs it; anything else in the way, a link
    // included, ends the attempt before a request is sent.
    beneath::SaveFile save = openSaveFileBelow(downloadFolder, localSavePath, false);
    if (!save.file && !save.file.missing) {
        qCWarning(transfer::lcTransfer, "error : cannot open %s: %s", qUtf8Printable(localSavePath),
                  save.file.error.c_str());
        return false;
    }
    // The resume point is the size of the file that is open, not of whatever the path names later.
    m_outputFd = save.file.fd.release();
    m_folderFd = std::move(save.folder);
    m_fileName = save.name;
    m_currentDownSize = m_outputFd >= 0 ? save.file.size : 0;
    m_keptValidator =
        m_currentDownSize > 0 ? kept::readValidator(m_folderFd.get(), m_fileName, m_outputFd) : std::string();
    m_size = size;
    m_fileIdx = fileIdx;
    m_recvSize = 0;
    m_startTime = nowSeconds();
    m_status = 0;
    m_contentRange.reset();
    m_contentLength.reset();
    m_contentEncoding.reset();
    m_etag.reset();
    m_lastModified.reset();
    m_bodyAt = m_heldBytes = 0;
    m_validatorAfterReread = false;
    m_hasLocation = false;
    m_headJudged = false;
    m_headAnnounced = false;
    m_decision = {};
    m_failure.clear();
    m_bodyCut = false;
    m_errorText[0] = '\0';

    // libcurl keeps copies of both texts.
    const std::string target = wireAddress(address);
    const std::string range = std::to_string(m_currentDownSize) + "-";
    curl_easy_setopt(m_easy, CURLOPT_URL, target.c_str());
    curl_easy_setopt(m_easy, CURLOPT_RANGE, range.c_str());
    // A resume goes on only while the host's file is the one the partial file came from; otherwise the
    // host answers with the whole file.
    curl_slist_free_all(m_requestHeaders);
    m_requestHeaders = curl_slist_append(nullptr, "Accept-Encoding: identity");
    if (!m_keptValidator.empty())
        m_requestHeaders = curl_slist_append(m_requestHeaders, ("If-Range: " + m_keptValidator).c_str());
    curl_easy_setopt(m_easy, CURLOPT_HTTPHEADER, m_requestHeaders);
    if (curl_multi_add_handle(m_driver->multi(), m_easy) != CURLM_OK)
        return false;
    m_running = true;
    m_sinceActivity.start();
    m_idleTimer.start(m_idleTimeoutMs);

    qCInfo(transfer::lcTransfer, "download file path : %s", qUtf8Printable(localSavePath));
    return true;
}

void DownloadHttpClient::stopTransfer() {
    if (m_running)
        endTransfer(Ending::Stopped);
}

size_t DownloadHttpClient::onHeaderLine(char *data, size_t size, size_t count, void *self) {
    auto &client = *static_cast<DownloadHttpClient *>(self);
    const std::string_view line(data, size * count);
    client.m_sinceActivity.restart();
    if (startsWithNoCase(line, "http/")) {
        // A new answer (an interim one, or the next hop of a redirect): forget what the last one said.
        client.m_contentRange.reset();
        client.m_contentLength.reset();
        client.m_contentEncoding.reset();
        client.m_etag.reset();
        client.m_lastModified.reset();
        client.m_hasLocation = false;
    } else if (auto tag = headerValue(line, "etag:")) {
        client.m_etag = std::string(*tag);
    } else if (auto date = headerValue(line, "last-modified:")) {
        client.m_lastModified = std::string(*date);
    } else if (auto range = headerValue(line, "content-range:")) {
        client.m_contentRange = std::string(*range);
    } else if (auto length = headerValue(line, "content-length:")) {
        client.m_contentLength = std::string(*length);
    } else if (auto coding = headerValue(line, "content-encoding:")) {
        client.m_contentEncoding = std::string(*coding);
    } else if (headerValue(line, "location:")) {
        client.m_hasLocation = true;
    } else if (line == "\r\n" || line == "\n") {
        if (!client.takeHead())
            return 0;
    }
    return line.size();
}

bool DownloadHttpClient::takeHead() {
    curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &m_status);
    // libcurl goes on to the next hop or the final answer by itself.
    if (m_status < 200 || (m_status >= 300 && m_status < 400 && m_hasLocation))
        return true;

    auto view = [](const std::optional<std::string> &value) -> std::optional<std::string_view> {
        return value ? std::optional<std::string_view>(*value) : std::nullopt;
    };
    const transfer::AnswerRequest request{m_currentDownSize, -1, m_size, m_keptValidator, true};
    const transfer::AnswerHead head{
        m_status,     view(m_contentRange), view(m_contentLength), view(m_contentEncoding),
        view(m_etag), view(m_lastModified)};
    m_decision = AnswerPolicy::judgeHead(request, head);
    if (m_decision.action == AnswerAction::Fail) {
        m_failure = QStringLiteral("error : ") + QString::fromStdString(m_decision.reason);
        // The partial file is of a file the host no longer has: the next attempt starts again from 0.
        if (m_decision.outdated && m_outputFd >= 0) {
            if (::ftruncate(m_outputFd, 0) == 0) {
                m_currentDownSize = 0;
                kept::removeValidator(m_folderFd.get(), m_fileName, m_outputFd);
                m_failure += QStringLiteral("; the file starts again");
            } else {
                m_failure += QStringLiteral("; cannot empty %1: %2").arg(m_saveFilePath, systemError(errno));
            }
        }
        return false;
    }
    if (m_decision.action != AnswerAction::Complete) {
        qint64 held = m_currentDownSize;
        if (m_outputFd < 0) {
            beneath::SaveFile save = openSaveFileBelow(m_downloadFolder, m_saveFilePath, true);
            if (!save.file) {
                m_failure = QStringLiteral("error : cannot open %1: %2")
                                .arg(m_saveFilePath, QString::fromLocal8Bit(save.file.error.c_str()));
                return false;
            }
            m_outputFd = save.file.fd.release();
            m_folderFd = std::move(save.folder);
            m_fileName = save.name;
            held = save.file.size;
            // A file that appeared since the start holds bytes this answer does not continue.
            if (save.file.size != m_currentDownSize && m_decision.action != AnswerAction::Restart) {
                m_failure =
                    QStringLiteral("error : %1 changed while the transfer started").arg(m_saveFilePath);
                return false;
            }
        }
        if (m_decision.action == AnswerAction::Restart && held > 0) {
            if (::ftruncate(m_outputFd, 0) != 0) {
                m_failure =
                    QStringLiteral("error : cannot empty %1: %2").arg(m_saveFilePath, systemError(errno));
                return false;
            }
            m_currentDownSize = 0;
        }
        // The validator goes with the file before a byte of the answer does, and only after the old
        // bytes are gone, so a crash never leaves old bytes under a new validator.
        if (m_decision.action == AnswerAction::Restart || m_currentDownSize == 0)
            keepValidator(m_decision.validator);
        else if (m_keptValidator.empty() && m_decision.action == AnswerAction::Append)
            keepValidator(m_decision.validator);
        else if (m_keptValidator.empty())
            m_validatorAfterReread = true; // once the bytes held have proved to be this answer's
    }
    m_heldBytes = m_currentDownSize;
    m_bodyAt = m_decision.action == AnswerAction::Reread ? 0 : m_currentDownSize;
    m_headJudged = true;
    m_startTime = nowSeconds();
    return true;
}

void DownloadHttpClient::keepValidator(const std::string &value) {
    std::string why;
    if (!kept::writeValidator(m_folderFd.get(), m_fileName, m_outputFd, value, &why))
        qCWarning(transfer::lcTransfer, "cannot keep the validator of %s: %s; a resume of it is unchecked",
                  qUtf8Printable(m_saveFilePath), why.c_str());
}

size_t DownloadHttpClient::onBodyData(char *data, size_t size, size_t count, void *self) {
    return static_cast<DownloadHttpClient *>(self)->takeBody(data, size * count);
}

size_t DownloadHttpClient::takeBody(const char *data, size_t length) {
    // The body of a redirect hop, or of an answer that has nothing for the file (416 on a complete file).
    if (!m_headJudged || m_decision.action == AnswerAction::Complete)
        return length;
    m_sinceActivity.restart();
    const BodySlice slice = AnswerPolicy::sliceBody(m_decision, m_bodyAt, qint64(length));
    const char *from = data;
    qint64 left = slice.take;
    if (m_bodyAt < m_heldBytes) {
        const qint64 compared = std::min(left, m_heldBytes - m_bodyAt);
        if (!compareWithFile(from, compared))
            return 0;
        from += compared;
        left -= compared;
        m_bodyAt += compared;
        if (m_bodyAt == m_heldBytes && m_validatorAfterReread)
            keepValidator(m_decision.validator);
    }
    while (left > 0) {
        const ssize_t written = ::pwrite(m_outputFd, from, size_t(left), m_currentDownSize);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            m_failure = QStringLiteral("error : cannot write %1: %2")
                            .arg(m_saveFilePath, systemError(written < 0 ? errno : ENOSPC));
            return 0;
        }
        from += written;
        left -= written;
        m_currentDownSize += written;
        m_bodyAt += written;
        m_recvSize += written;
    }
    switch (slice.rest) {
    case BodySlice::Rest::None:
        return length;
    case BodySlice::Rest::Cut:
        m_bodyCut = true;
        return 0;
    case BodySlice::Rest::Overrun:
        m_failure = QStringLiteral("error : the server sent more than the %1 bytes it announced")
                        .arg(m_decision.bodyEnd);
        return 0;
    }
    return 0;
}

// The body's bytes at m_bodyAt against those the file holds there.
bool DownloadHttpClient::compareWithFile(const char *data, qint64 length) {
    m_compareBuffer.resize(size_t(std::max<qint64>(length, qint64(m_compareBuffer.size()))));
    qint64 done = 0;
    while (done < length) {
        const ssize_t got =
            ::pread(m_outputFd, m_compareBuffer.data() + done, size_t(length - done), m_bodyAt + done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            m_failure = QStringLiteral("error : cannot read %1: %2")
                            .arg(m_saveFilePath, systemError(got < 0 ? errno : EIO));
            return false;
        }
        done += got;
    }
    const auto mismatch = std::mismatch(data, data + length, m_compareBuffer.data());
    if (mismatch.first != data + length) {
        m_failure = QStringLiteral("error : the server's whole answer differs from the file at byte %1")
                        .arg(m_bodyAt + (mismatch.first - data));
        return false;
    }
    return true;
}

void DownloadHttpClient::announceHead() {
    if (!m_running || !m_headJudged || m_headAnnounced)
        return;
    m_headAnnounced = true;
    const bool writes = m_decision.action != AnswerAction::Complete;
    // Only an unknown size can differ: the policy refuses an answer that contradicts a known one.
    if (writes && m_decision.total >= 0 && m_decision.total != m_size && m_actionDelegate) {
        m_actionDelegate->onDownloadSizeChanged(m_fileIdx, m_decision.total);
        if (!m_running)
            return;
    }
    if (m_actionDelegate) {
        m_actionDelegate->onDownloadStarted(m_fileIdx);
        if (!m_running)
            return;
    }
    if (writes)
        m_updateTimer.start();
}

void DownloadHttpClient::collectEndings() {
    int queued = 0;
    while (CURLMsg *message = curl_multi_info_read(m_driver->multi(), &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == m_easy && m_running) {
            finish(message->data.result);
            return;
        }
    }
}

void DownloadHttpClient::finish(int curlResult) {
    if (!m_failure.isEmpty()) {
        endTransfer(Ending::Failed, m_failure);
        return;
    }
    const bool ended = curlResult == CURLE_OK || (m_bodyCut && curlResult == CURLE_WRITE_ERROR);
    if (!ended) {
        const QString detail = m_errorText[0] != '\0'
                                   ? QString::fromLocal8Bit(m_errorText)
                                   : QString::fromUtf8(curl_easy_strerror(CURLcode(curlResult)));
        // A transport error is said by its own description, without a prefix.
        endTransfer(Ending::Failed, detail);
        return;
    }
    if (!m_headJudged) {
        endTransfer(Ending::Failed, QStringLiteral("error : the transfer ended without a usable response"));
        return;
    }
    std::string why;
    switch (AnswerPolicy::judgeEnd(m_decision, m_bodyAt, &why)) {
    case BodyEnding::Complete:
        complete();
        return;
    case BodyEnding::Delivered:
        endTransfer(Ending::Failed, QStringLiteral("error : the transfer ended at %1 of %2 bytes")
                                        .arg(m_currentDownSize)
                                        .arg(m_decision.total));
        return;
    case BodyEnding::Short:
        endTransfer(Ending::Failed, QStringLiteral("error : ") + QString::fromStdString(why));
        return;
    }
}

// A complete file counts only while it is still at its save path: one whose folder was removed while it
// was written exists nowhere.
void DownloadHttpClient::complete() {
    if (m_outputFd >= 0) {
        const std::string problem = problemOfWrittenFile(m_downloadFolder, m_saveFilePath, m_outputFd);
        if (!problem.empty()) {
            endTransfer(Ending::Failed, QStringLiteral("error : %1: %2")
                                            .arg(m_saveFilePath, QString::fromLocal8Bit(problem.c_str())));
            return;
        }
        kept::removeValidator(m_folderFd.get(), m_fileName, m_outputFd);
    }
    endTransfer(Ending::Completed);
}

void DownloadHttpClient::onIdleCheck() {
    if (!m_running)
        return;
    const qint64 quiet = m_sinceActivity.elapsed();
    if (quiet < m_idleTimeoutMs) {
        m_idleTimer.start(int(m_idleTimeoutMs - quiet));
        return;
    }
    endTransfer(Ending::Failed, QStringLiteral("error : nothing received for %1 ms").arg(m_idleTimeoutMs));
}

void DownloadHttpClient::endTransfer(Ending ending, const QString &why) {
    if (m_running) {
        m_running = false;
        curl_multi_remove_handle(m_driver->multi(), m_easy);
    }
    m_updateTimer.stop();
    m_idleTimer.stop();
    if (m_outputFd >= 0) {
        ::close(m_outputFd);
        m_outputFd = -1;
    }
    m_folderFd.reset();

    const qint64 fileIdx = m_fileIdx;
    reportProgress();
    // The client is idle before the last notice, so the receiver may start the next transfer from it.
    switch (ending) {
    case Ending::Completed:
        if (m_actionDelegate)
            m_actionDelegate->onDownloadCompleted(fileIdx);
        break;
    case Ending::Failed:
        qCWarning(transfer::lcTransfer, "%s", qUtf8Printable(why));
        if (m_actionDelegate)
            m_actionDelegate->onDownloadFailed(fileIdx);
        break;
    case Ending::Stopped:
        break;
    }
}

void DownloadHttpClient::reportProgress() {
    if (m_actionDelegate)
        m_actionDelegate->onDownloadProgress(m_fileIdx, m_currentDownSize, currentSpeed());
}

double DownloadHttpClient::currentSpeed() const {
    if (!m_headJudged)
        return 0.0;
    return averageSpeed(m_recvSize, nowSeconds() - m_startTime);
}

} // namespace transfer
