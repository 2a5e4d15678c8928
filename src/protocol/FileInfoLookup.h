#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

class QObject;

namespace protocol {

class ServiceClient;

struct ReqFileInfoDetail {
    QString bbsno;  // canonical decimal text
    QString fileno; // canonical decimal text
};

struct ReqFileInfo {
    QString userid;
    QList<ReqFileInfoDetail> fileinfo;

    // Compact UTF-8 JSON; every value a JSON string.
    QByteArray toJson() const;
};

struct ResFileInfoDetail {
    QString fileno;
    QString real_name;   // form-encoded CP949 ("+" for a space)
    QString temp_name;
    QString file_size;   // decimal text
    QString folder_name; // form-encoded CP949
};

struct ResFileInfo {
    QString code;
    QList<ResFileInfoDetail> fileinfo;

    // Strict: every field required and a JSON string (`fileinfo` an array, which may be empty).
    static std::optional<ResFileInfo> fromJson(const QByteArray &json);
};

struct FileInfoResult {
    std::optional<ResFileInfo> value; // empty on failure
    QString error;
};

void lookupFileInfo(ServiceClient &service, const ReqFileInfo &request, QObject *context,
                    std::function<void(const FileInfoResult &)> completion);

} // namespace protocol
