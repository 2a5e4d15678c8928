#pragma once

#include <QString>
#include <QUrl>

namespace protocol {

// The two host settings of the service: absolute origins without a trailing slash.
struct ServiceEndpoints {
    QString serviceRoot;    // the home page of the web tab
    QString serviceWebHost; // the client endpoints and the tab buttons' pages

    static constexpr const char *fileInfoPath = "/mmsv/macdown_client.php";
    static constexpr const char *downloadInfoPath = "/mmsv/macdown_client_v2.php";
    static constexpr const char *top100Path = "/contents/#tab=top100&tab2=BD_MV";
    static constexpr const char *zzimPath = "/my_contents/#tab=3";

    QUrl fileInfoUrl() const;
    QUrl downloadInfoUrl() const;
    QUrl top100Url() const;
    QUrl zzimUrl() const;
};

} // namespace protocol
