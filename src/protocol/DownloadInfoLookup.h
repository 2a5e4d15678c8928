#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

class QObject;

namespace protocol {

class ServiceClient;

struct ReqDownloadInfoDetail {
    QString bbsno;
    QString fileno;
};

struct ReqDownloadInfo {
    QString userid;
    QList<ReqDownloadInfoDetail> fileinfo;

    // Compact UTF-8 JSON; every value a JSON string.
    QByteArray toJson() const;
};

struct ResDownloadInfoDetail {
    QString url; // percent-encoded CP949
};

struct ResDownloadInfo {
    QString code;
    QList<ResDownloadInfoDetail> fileinfo;

    // Strict: `code` and `fileinfo` required, `url` a string in every entry; other keys ignored.
    static std::optional<ResDownloadInfo> fromJson(const QByteArray &json);
};

struct DownloadInfoResult {
    std::optional<ResDownloadInfo> value; // empty on failure
    QString error;
};

void lookupDownloadInfo(ServiceClient &service, const ReqDownloadInfo &request, QObject *context,
                        std::function<void(const DownloadInfoResult &)> completion);

} // namespace protocol
