#include "protocol/FileInfoLookup.h"

#include "protocol/ServiceClient.h"
#include "protocol/StrictJson.h"

namespace {

std::optional<ResFileInfo> decodeResFileInfo(const QByteArray &json, QString *why) {
    const std::optional<QJsonObject> top = strictjson::parseObject(json, why);
    if (!top)
        return std::nullopt;
    ResFileInfo record;
    QList<QJsonObject> entries;
    if (!strictjson::readString(*top, "code", record.code, why) ||
        !strictjson::readObjectArray(*top, "fileinfo", entries, why))
        return std::nullopt;
    record.fileinfo.reserve(entries.size());
    for (const QJsonObject &entry : entries) {
        ResFileInfoDetail detail;
        if (!strictjson::readString(entry, "fileno", detail.fileno, why) ||
            !strictjson::readString(entry, "real_name", detail.real_name, why) ||
            !strictjson::readString(entry, "temp_name", detail.temp_name, why) ||
            !strictjson::readString(entry, "file_size", detail.file_size, why) ||
            !strictjson::readString(entry, "folder_name", detail.folder_name, why))
            return std::nullopt;
        record.fileinfo.append(std::move(detail));
    }
    return record;
}

} // namespace

QByteArray ReqFileInfo::toJson() const {
    QJsonArray entries;
    for (const ReqFileInfoDetail &detail : fileinfo)
        entries.append(
            QJsonObject{{QStringLiteral("bbsno"), detail.bbsno}, {QStringLiteral("fileno"), detail.fileno}});
    const QJsonObject top{{QStringLiteral("userid"), userid}, {QStringLiteral("fileinfo"), entries}};
    return QJsonDocument(top).toJson(QJsonDocument::Compact);
}

std::optional<ResFileInfo> ResFileInfo::fromJson(const QByteArray &json) {
    QString why;
    return decodeResFileInfo(json, &why);
}

void lookupFileInfo(ServiceClient &service, const ReqFileInfo &request, QObject *context,
                    std::function<void(const FileInfoResult &)> completion) {
    service.postJson(service.endpoints().fileInfoUrl(), request.toJson(), context,
                     [completion = std::move(completion)](const ServiceReply &reply) {
                         FileInfoResult result;
                         QString why;
                         if (!reply.ok)
                             result.error = reply.error;
                         else if (reply.body.isEmpty())
                             result.error = QStringLiteral("invalid response: empty body");
                         else if (!(result.value = decodeResFileInfo(reply.body, &why)))
                             result.error = QStringLiteral("invalid response: ") + why;
                         if (completion)
                             completion(result);
                     });
}
