#pragma once

#include "protocol/ServiceEndpoints.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QNetworkAccessManager;

namespace protocol {

// Outcome of one service request: the body of a 2xx answer, or a description of what went wrong.
struct ServiceReply {
    bool ok = false;
    QByteArray body;
    QString error;
};

// Posts the client's form-encoded requests (one field "json") to the service web host. The
// completion runs once, on the main thread, unless `context` is gone by then.
class ServiceClient : public QObject {
    Q_OBJECT
public:
    ServiceClient(QNetworkAccessManager *network, ServiceEndpoints endpoints, QObject *parent = nullptr);

    // The most of an answer that is read; a larger answer fails the request, so a broken or hostile
    // service cannot make the client hold more.
    static constexpr qint64 answerLimitBytes = qint64(64) << 20;

    const ServiceEndpoints &endpoints() const { return m_endpoints; }

    void postJson(const QUrl &url, const QByteArray &jsonText, QObject *context,
                  std::function<void(const ServiceReply &)> completion);

private:
    QNetworkAccessManager *m_network;
    ServiceEndpoints m_endpoints;
};

} // namespace protocol
