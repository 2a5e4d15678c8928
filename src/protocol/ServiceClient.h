#pragma once

#include "protocol/CurlMultiDriver.h"
#include "protocol/ServiceEndpoints.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>

typedef void CURL;
typedef void CURLSH;
struct curl_slist;

namespace protocol {

// Outcome of one service request: the body of a 2xx answer, or a description of what went wrong.
struct ServiceReply {
    bool ok = false;
    QByteArray body;
    QString error;
};

// Posts the client's form-encoded requests (one field "json") to the service web host. The
// completion runs once, on the main thread, unless `context` is gone by then.
//
// libcurl's multi interface runs on the Qt event loop (socket notifiers and one timer): a lookup is
// written and read on the main thread, without a network thread to hand it to and back, and one
// multi handle keeps the connection to the service open from one lookup to the next. Completions
// run only after libcurl has returned, so a completion may post the next request.
class ServiceClient : public QObject {
    Q_OBJECT
public:
    // The longest a lookup may take from its start to the last byte of its answer; then it fails like
    // any other. The largest answer that is read (answerLimitBytes) arrives in seconds on a link of a
    // few Mbit/s, a usual one in well under a second; a service that sends a few bytes a second is
    // never quiet long enough for the inactivity limit, and would hold the queue for ever without it.
    static constexpr int defaultDeadlineMs = 120000;

    explicit ServiceClient(ServiceEndpoints endpoints, int deadlineMs = defaultDeadlineMs,
                           QObject *parent = nullptr);
    ~ServiceClient() override;

    // The most of an answer that is read; a larger answer fails the request, so a broken or hostile
    // service cannot make the client hold more.
    static constexpr qint64 answerLimitBytes = qint64(64) << 20;

    const ServiceEndpoints &endpoints() const { return m_endpoints; }

    void postJson(const QUrl &url, const QByteArray &jsonText, QObject *context,
                  std::function<void(const ServiceReply &)> completion);

private:
    struct Exchange;

    void collectEndings();

    ServiceEndpoints m_endpoints;
    int m_deadlineMs;
    std::unique_ptr<CurlMultiDriver> m_driver;
    // Cookies the service sets are sent back on later lookups, whichever handle makes them.
    CURLSH *m_share = nullptr;
    curl_slist *m_requestHeaders = nullptr;
    std::map<CURL *, std::unique_ptr<Exchange>> m_exchanges;
};

} // namespace protocol
