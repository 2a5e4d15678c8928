#include "protocol/DownloadInfoLookup.h"

#include "protocol/ServiceClient.h"
#include "protocol/StrictJson.h"

namespace protocol {

namespace {

std::optional<ResDownloadInfo> decodeResDownloadInfo(const QByteArray &json, QString *why) {
    const std::optional<QJsonObject> top = strictjson::parseObject(json, why);
    if (!top)
        return std::nullopt;
    ResDownloadInfo record;
    QList<QJsonObject> entries;
    if (!strictjson::readString(*top, "code", record.code, why) ||
        !strictjson::readObjectArray(*top, "fileinfo", entries, why))
        return std::nullopt;
    record.fileinfo.reserve(entries.size());
    for (const QJsonObject &entry : entries) {
        ResDownloadInfoDetail detail;
        if (!strictjson::readString(entry, "url", detail.url, why))
            return std::nullopt;
        record.fileinfo.append(std::move(detail));
    }
    return record;
}

} // namespace

QByteArray ReqDownloadInfo::toJson() const {
    QJsonArray entries;
    for (const ReqDownloadInfoDetail &detail : fileinfo)
        entries.append(
            QJsonObject{{QStringLiteral("bbsno"), detail.bbsno}, {QStringLiteral("fileno"), detail.fileno}});
    const QJsonObject top{{QStringLiteral("userid"), userid}, {QStringLiteral("fileinfo"), entries}};
    return QJsonDocument(top).toJson(QJsonDocument::Compact);
}

std::optional<ResDownloadInfo> ResDownloadInfo::fromJson(const QByteArray &json) {
    QString why;
    return decodeResDownloadInfo(json, &why);
}

void lookupDownloadInfo(ServiceClient &service, const ReqDownloadInfo &request, QObject *context,
                        std::function<void(const DownloadInfoResult &)> completion) {
    service.postJson(service.endpoints().downloadInfoUrl(), request.toJson(), context,
                     [completion = std::move(completion)](const ServiceReply &reply) {
                         DownloadInfoResult result;
                         QString why;
                         if (!reply.ok)
                             result.error = reply.error;
                         else if (reply.body.isEmpty())
                             result.error = QStringLiteral("invalid response: empty body");
                         else if (!(result.value = decodeResDownloadInfo(reply.body, &why)))
                             result.error = QStringLiteral("invalid response: ") + why;
                         if (completion)
                             completion(result);
                     });
}

} // namespace protocol
