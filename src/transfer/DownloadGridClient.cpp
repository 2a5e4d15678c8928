#include "transfer/DownloadGridClient.h"

#include "protocol/ServiceText.h"
#include "transfer/GridLibrary.h"
#include "transfer/GridRecords.h"
#include "transfer/SaveFileBelow.h"

#include <QUrl>

#include <cstdio>

namespace {

constexpr int pollIntervalMs = 500;

void consoleLine(const QString &text) {
    std::fputs(text.toLocal8Bit().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

QString orNil(const std::optional<QString> &part) { return part ? *part : QStringLiteral("nil"); }

} // namespace

DownloadGridClient::DownloadGridClient(const GridLibrary &library, QObject *parent)
    : QObject(parent), m_library(library) {
    m_updateTimer.setInterval(pollIntervalMs);
    connect(&m_updateTimer, &QTimer::timeout, this, &DownloadGridClient::poll);
}

bool DownloadGridClient::startTransfer(const QString &address, const QString &localSavePath,
                                       const QString &downloadFolder, qint64 fileIdx, qint64 size) {
    const QUrl url(address);
    std::optional<QString> host, path, query;
    if (url.isValid()) {
        if (!url.host().isEmpty())
            host = url.host();
        path = url.path(QUrl::FullyDecoded);
        // The query goes to the library exactly as the address carries it.
        const qsizetype mark = address.indexOf(QLatin1Char('?'));
        if (mark >= 0)
            query = address.mid(mark + 1).section(QLatin1Char('#'), 0, 0);
    }
    if (!url.isValid() || !host || !query) {
        consoleLine(QStringLiteral("host ") + orNil(host));
        consoleLine(QStringLiteral("path ") + orNil(path));
        consoleLine(QStringLiteral("parameterString ") + orNil(query));
        return false;
    }

    mGridStartDownloadData record;
    record.site = QStringLiteral("tessarin");
    record.server = *host + QStringLiteral(":80");
    record.serverfilename = *path;
    record.index = QString::number(fileIdx);
    record.hash = path->section(QLatin1Char('/'), -1).section(QLatin1Char('_'), 0, 0);
    record.filesize = QString::number(size);
    record.localfilename = localSavePath;
    record.user_params = *query;
    record.downloadfolder = downloadFolder;
    const auto json = record.toJson();
    if (!json)
        return false;

    m_library.startDownload(json->constData());
    if (m_actionDelegate)
        m_actionDelegate->onDownloadStarted(fileIdx);
    m_updateTimer.start();
    return true;
}

void DownloadGridClient::stopTransfer() {
    if (!m_updateTimer.isActive())
        return;
    m_updateTimer.stop();
    m_library.stopDownload();
}

void DownloadGridClient::discardPartialState(const QString &localSavePath, const QString &downloadFolder) {
    removeBesideSaveFile(downloadFolder, localSavePath, QStringLiteral(".mgrid"));
}

void DownloadGridClient::poll() {
    // The text stays the library's; it is copied at once.
    const char *text = m_library.getDownInfo();
    if (!text)
        return;
    const auto status = mGridDownloadStatusInfo::fromJson(QByteArray(text));
    if (!status)
        return;
    const auto key = parseDecimalInt64(status->index);
    if (!key)
        return;

    if (status->current_file_size != 0 && m_actionDelegate)
        m_actionDelegate->onDownloadProgress(*key, status->current_file_size, static_cast<double>(status->speed));

    if (status->state == 3 || status->state >= 5) {
        m_updateTimer.stop();
        m_library.stopDownload();
        if (m_actionDelegate) {
            if (status->state == 3)
                m_actionDelegate->onDownloadCompleted(*key);
            else
                m_actionDelegate->onDownloadFailed(*key);
        }
    } else if (status->state == 4) {
        consoleLine(QStringLiteral("cancel"));
    }
}
