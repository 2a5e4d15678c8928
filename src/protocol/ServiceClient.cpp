#include "protocol/ServiceClient.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <memory>

namespace protocol {

namespace {

constexpr int transferTimeoutMs = 30000;
// Bounds what Qt holds for a reply between two reads.
constexpr qint64 readBufferBytes = 1024 * 1024;

// The body as it arrives, read piece by piece so that no more than the limit is ever held.
struct AnswerBody {
    QByteArray bytes;
    bool tooLarge = false;
};

QString tooLargeText() {
    return QStringLiteral("the service's answer is larger than %1 MiB").arg(ServiceClient::answerLimitBytes >> 20);
}

// Takes what the reply holds; aborts it once the answer passes the limit, announced or received.
void takeAnswerBytes(QNetworkReply *reply, AnswerBody &body) {
    if (body.tooLarge)
        return;
    const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
    bool known = false;
    const qint64 length = announced.toLongLong(&known);
    while (reply->bytesAvailable() > 0 && !body.tooLarge) {
        const qint64 room = ServiceClient::answerLimitBytes - body.bytes.size();
        const QByteArray piece = reply->read(std::min(reply->bytesAvailable(), std::max<qint64>(room, 0) + 1));
        if (piece.isEmpty())
            break;
        body.tooLarge = piece.size() > room;
        if (body.tooLarge)
            break;
        // An announced length is taken at once rather than by doubling copies.
        if (body.bytes.isEmpty() && known && length > piece.size())
            body.bytes.reserve(length);
        body.bytes.append(piece);
    }
    if (known && length > ServiceClient::answerLimitBytes)
        body.tooLarge = true;
    if (body.tooLarge) {
        body.bytes = QByteArray();
        reply->abort();
    }
}

ServiceReply replyOutcome(QNetworkReply *reply, AnswerBody &body) {
    ServiceReply outcome;
    if (body.tooLarge) {
        outcome.error = tooLargeText();
        return outcome;
    }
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
    takeAnswerBytes(reply, body);
    if (body.tooLarge) {
        outcome.error = tooLargeText();
        return outcome;
    }
    outcome.ok = true;
    outcome.body = std::move(body.bytes);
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
    reply->setReadBufferSize(readBufferBytes);
    auto answer = std::make_shared<AnswerBody>();
    connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, answer] {
        // Qt's HTTP thread drops a read limit that reaches it before its own reply exists; given again
        // with the head, it holds.
        reply->setReadBufferSize(readBufferBytes);
        takeAnswerBytes(reply, *answer);
    });
    connect(reply, &QNetworkReply::readyRead, reply, [reply, answer] { takeAnswerBytes(reply, *answer); });
    // The reply itself is the connection's context so that it is always released; the caller's
    // context only decides whether the completion still runs.
    const bool watchContext = context != nullptr;
    QPointer<QObject> guard(context);
    connect(reply, &QNetworkReply::finished, reply,
            [reply, answer, watchContext, guard, completion = std::move(completion)] {
                reply->deleteLater();
                if (watchContext && !guard)
                    return;
                if (completion)
                    completion(replyOutcome(reply, *answer));
            });
}

} // namespace protocol
