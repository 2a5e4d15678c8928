#include "protocol/ServiceClient.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace {

constexpr int transferTimeoutMs = 30000;

ServiceReply replyOutcome(QNetworkReply *reply) {
    ServiceReply outcome;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && (status.toInt() < 200 || status.toInt() > 299)) {
        outcome.error = QStringLiteral("HTTP status %1").arg(status.toInt());
        return outcome;
    }
    if (reply->error() != QNetworkReply::NoError) {
        outcome.error = reply->errorString();
        return outcome;
    }
    if (!status.isValid()) {
        outcome.error = QStringLiteral("no HTTP status in the answer");
        return outcome;
    }
    outcome.ok = true;
    outcome.body = reply->readAll();
    return outcome;
}

} // namespace

ServiceClient::ServiceClient(QNetworkAccessManager *network, ServiceEndpoints endpoints, QObject *parent)
    : QObject(parent), m_network(network), m_endpoints(std::move(endpoints)) {}

void ServiceClient::postJson(const QUrl &url, const QByteArray &jsonText, QObject *context,
                             std::function<void(const ServiceReply &)> completion) {
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QByteArrayLiteral("application/x-www-form-urlencoded"));
    request.setTransferTimeout(transferTimeoutMs);
    const QByteArray body = QByteArrayLiteral("json=") + jsonText.toPercentEncoding();

    QNetworkReply *reply = m_network->post(request, body);
    // The reply itself is the connection's context so that it is always released; the caller's
    // context only decides whether the completion still runs.
    const bool watchContext = context != nullptr;
    QPointer<QObject> guard(context);
    connect(reply, &QNetworkReply::finished, reply,
            [reply, watchContext, guard, completion = std::move(completion)] {
                reply->deleteLater();
                if (watchContext && !guard)
                    return;
                if (completion)
                    completion(replyOutcome(reply));
            });
}
