#include "protocol/ServiceClient.h"

#include "protocol/common/Decimal.h"

#include <QLocale>
#include <QMetaObject>
#include <QPointer>
#include <QUrl>

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

namespace protocol {

namespace {

// A lookup that receives and sends nothing for this long fails.
constexpr long inactivitySeconds = 30;
constexpr long maxRedirects = 50;
// Connections kept open between lookups: one per host the service answers from is plenty.
constexpr long keptConnections = 4;

QString tooLargeText() {
    return QStringLiteral("the service's answer is larger than %1 MiB")
        .arg(ServiceClient::answerLimitBytes >> 20);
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

// The announced length of a "Content-Length:" header line, or nothing for another line or a value
// that is not a plain number.
std::optional<qint64> contentLengthOf(std::string_view line) {
    constexpr std::string_view name = "content-length:";
    if (!startsWithNoCase(line, name))
        return std::nullopt;
    std::string_view value = line.substr(name.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
        value.remove_suffix(1);
    return readDecimal(value);
}

// The language list of the system locale, as the service has always been asked with.
QByteArray acceptLanguageHeader() {
    QString locale = QLocale::system().name();
    locale.replace(QLatin1Char('_'), QLatin1Char('-'));
    QString languages;
    if (locale == QLatin1String("C"))
        languages = QStringLiteral("en,*");
    else if (locale.startsWith(QLatin1String("en-")))
        languages = locale + QStringLiteral(",*");
    else
        languages = locale + QStringLiteral(",en,*");
    return QByteArrayLiteral("Accept-Language: ") + languages.toLatin1();
}

} // namespace

// One request in flight and the answer as it arrives.
struct ServiceClient::Exchange {
    CURL *easy = nullptr;
    // Handed to libcurl as it asks, from `sent` on; let go once the final answer's head has come and all
    // of it went out, as an order of 100,000 files makes it several megabytes.
    QByteArray requestBody;
    qsizetype sent = 0;
    bool requestReleased = false;
    QByteArray body;
    bool tooLarge = false;
    // Of the answer whose head is being read: a redirect hop's head is forgotten at the next one.
    std::optional<qint64> announcedLength;
    bool hasLocation = false;
    char errorText[CURL_ERROR_SIZE] = {};
    bool watchContext = false;
    QPointer<QObject> context;
    std::function<void(const ServiceReply &)> completion;

    static size_t onHeaderLine(char *data, size_t size, size_t count, void *self) {
        auto &exchange = *static_cast<Exchange *>(self);
        const std::string_view line(data, size * count);
        if (startsWithNoCase(line, "http/")) {
            exchange.announcedLength.reset();
            exchange.hasLocation = false;
        } else if (const std::optional<qint64> length = contentLengthOf(line)) {
            exchange.announcedLength = length;
        } else if (startsWithNoCase(line, "location:")) {
            exchange.hasLocation = true;
        } else if (line == "\r\n" || line == "\n") {
            long status = 0;
            curl_easy_getinfo(exchange.easy, CURLINFO_RESPONSE_CODE, &status);
            // An interim answer or a hop that libcurl follows brings no body of its own.
            const bool final = status >= 200 && !(status >= 300 && status < 400 && exchange.hasLocation);
            if (final && exchange.sent == exchange.requestBody.size()) {
                exchange.requestBody = QByteArray();
                exchange.requestReleased = true;
            }
            if (final && exchange.announcedLength) {
                if (*exchange.announcedLength > answerLimitBytes) {
                    exchange.tooLarge = true;
                    return 0;
                }
                exchange.body.reserve(*exchange.announcedLength);
            }
        }
        return line.size();
    }

    static size_t onRequestRead(char *buffer, size_t size, size_t count, void *self) {
        auto &exchange = *static_cast<Exchange *>(self);
        if (exchange.requestReleased)
            return CURL_READFUNC_ABORT;
        const qsizetype length =
            std::min<qsizetype>(qsizetype(size * count), exchange.requestBody.size() - exchange.sent);
        std::memcpy(buffer, exchange.requestBody.constData() + exchange.sent, size_t(length));
        exchange.sent += length;
        return size_t(length);
    }

    // A redirect that keeps the method, or a retry on a new connection, sends the body again.
    static int onRequestSeek(void *self, curl_off_t offset, int origin) {
        auto &exchange = *static_cast<Exchange *>(self);
        if (exchange.requestReleased || origin != SEEK_SET || offset < 0 ||
            offset > curl_off_t(exchange.requestBody.size()))
            return CURL_SEEKFUNC_FAIL;
        exchange.sent = qsizetype(offset);
        return CURL_SEEKFUNC_OK;
    }

    static size_t onBodyData(char *data, size_t size, size_t count, void *self) {
        auto &exchange = *static_cast<Exchange *>(self);
        const size_t length = size * count;
        if (qint64(length) > answerLimitBytes - exchange.body.size()) {
            exchange.tooLarge = true;
            exchange.body = QByteArray();
            return 0;
        }
        exchange.body.append(data, qsizetype(length));
        return length;
    }

    ServiceReply outcome(CURLcode result) {
        ServiceReply reply;
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (tooLarge)
            reply.error = tooLargeText();
        else if (status != 0 && (status < 200 || status > 299))
            reply.error = QStringLiteral("HTTP status %1").arg(status);
        else if (result != CURLE_OK)
            reply.error = errorText[0] != '\0' ? QString::fromLocal8Bit(errorText)
                                               : QString::fromUtf8(curl_easy_strerror(result));
        else if (status == 0)
            reply.error = QStringLiteral("no HTTP status in the answer");
        else {
            reply.ok = true;
            reply.body = std::move(body);
        }
        return reply;
    }
};

ServiceClient::ServiceClient(ServiceEndpoints endpoints, int deadlineMs, QObject *parent)
    : QObject(parent), m_endpoints(std::move(endpoints)), m_deadlineMs(deadlineMs),
      m_driver(std::make_unique<CurlMultiDriver>([this] { collectEndings(); })) {
    curl_multi_setopt(m_driver->multi(), CURLMOPT_MAXCONNECTS, keptConnections);

    m_share = curl_share_init();
    curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);

    // The request's head as the service knows it; libcurl's own Accept and Expect are left out.
    const QByteArray language = acceptLanguageHeader();
    for (const char *line : {"Content-Type: application/x-www-form-urlencoded", "Connection: Keep-Alive",
                             language.constData(), "Accept:", "Expect:"})
        m_requestHeaders = curl_slist_append(m_requestHeaders, line);
}

ServiceClient::~ServiceClient() {
    for (auto &[easy, exchange] : m_exchanges) {
        curl_multi_remove_handle(m_driver->multi(), easy);
        curl_easy_cleanup(easy);
    }
    m_exchanges.clear();
    m_driver.reset();
    curl_share_cleanup(m_share);
    curl_slist_free_all(m_requestHeaders);
}

void ServiceClient::postJson(const QUrl &url, const QByteArray &jsonText, QObject *context,
                             std::function<void(const ServiceReply &)> completion) {
    auto exchange = std::make_unique<Exchange>();
    exchange->requestBody = QByteArrayLiteral("json=") + jsonText.toPercentEncoding();
    exchange->watchContext = context != nullptr;
    exchange->context = context;
    exchange->completion = std::move(completion);

    CURL *easy = curl_easy_init();
    exchange->easy = easy;
    const std::string target = url.toEncoded().toStdString(); // libcurl keeps a copy
    curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Exchange::onRequestRead);
    curl_easy_setopt(easy, CURLOPT_READDATA, exchange.get());
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Exchange::onRequestSeek);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, exchange.get());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(exchange->requestBody.size()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, m_requestHeaders);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "Mozilla/5.0");
    // libcurl decodes each of these itself, so the body handed on is always the plain answer.
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "zstd, br, gzip, deflate");
    curl_easy_setopt(easy, CURLOPT_SHARE, m_share);
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, ""); // cookies in memory only
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, ""); // no proxy from the environment
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed, but never from https down to http.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, maxRedirects);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR,
                     url.scheme() == QLatin1String("https") ? "https" : "http,https");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, inactivitySeconds);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, inactivitySeconds);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(m_deadlineMs));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, exchange->errorText);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Exchange::onHeaderLine);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, exchange.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Exchange::onBodyData);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, exchange.get());

    if (curl_multi_add_handle(m_driver->multi(), easy) != CURLM_OK) {
        curl_easy_cleanup(easy);
        // The completion never runs inside the call that asked for it.
        QMetaObject::invokeMethod(
            this,
            [exchange = std::shared_ptr<Exchange>(std::move(exchange))] {
                if ((!exchange->watchContext || exchange->context) && exchange->completion)
                    exchange->completion(ServiceReply{false, {}, QStringLiteral("cannot start the request")});
            },
            Qt::QueuedConnection);
        return;
    }
    m_exchanges.emplace(easy, std::move(exchange));
}

void ServiceClient::collectEndings() {
    int queued = 0;
    while (CURLMsg *message = curl_multi_info_read(m_driver->multi(), &queued)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        // The message is gone once its handle is removed.
        CURL *easy = message->easy_handle;
        const CURLcode result = message->data.result;
        const auto found = m_exchanges.find(easy);
        if (found == m_exchanges.end())
            continue;
        const std::unique_ptr<Exchange> exchange = std::move(found->second);
        m_exchanges.erase(found);
        const ServiceReply reply = exchange->outcome(result);
        curl_multi_remove_handle(m_driver->multi(), easy);
        curl_easy_cleanup(easy);
        if (exchange->watchContext && !exchange->context)
            continue;
        // Outside libcurl: the completion may post the next request.
        if (exchange->completion)
            exchange->completion(reply);
    }
}

} // namespace protocol
