#include "protocol/ServiceEndpoints.h"

namespace protocol {

namespace {

// Host setting and path joined as text, so a page address keeps its fragment exactly as written.
QUrl onHost(const QString &host, const char *path) {
    return QUrl(host + QLatin1String(path));
}

} // namespace

QUrl ServiceEndpoints::fileInfoUrl() const {
    return onHost(serviceWebHost, fileInfoPath);
}

QUrl ServiceEndpoints::downloadInfoUrl() const {
    return onHost(serviceWebHost, downloadInfoPath);
}

QUrl ServiceEndpoints::top100Url() const {
    return onHost(serviceWebHost, top100Path);
}

QUrl ServiceEndpoints::zzimUrl() const {
    return onHost(serviceWebHost, zzimPath);
}

} // namespace protocol
