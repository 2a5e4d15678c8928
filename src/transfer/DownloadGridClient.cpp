#include "transfer/DownloadGridClient.h"

#include "protocol/ServiceText.h"
#include "transfer/GridLibrary.h"
#include "transfer/GridRecords.h"
#include "transfer/SaveFileBelow.h"
#include "transfer/TransferLog.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QUrl>

#include <mgrid.h>

#include <fcntl.h>
#include <unistd.h>

namespace transfer {

using protocol::parseDecimalInt64;

namespace {

// Often enough that the end of a transfer is seen at once even on a fast line; a status read is cheap.
constexpr int pollIntervalMs = 50;
constexpr int progressNoticeIntervalMs = 500;

// The path exactly as the address writes it, escapes and all: from the "/" that ends the authority up
// to the query or fragment. Empty when the address has no path.
QString writtenPath(const QString &address) {
    const qsizetype scheme = address.indexOf(QLatin1String("://"));
    if (scheme < 0)
        return {};
    qsizetype start = scheme + 3;
    while (start < address.size() && address[start] != QLatin1Char('/') &&
           address[start] != QLatin1Char('?') && address[start] != QLatin1Char('#'))
        ++start;
    if (start >= address.size() || address[start] != QLatin1Char('/'))
        return {};
    qsizetype end = start;
    while (end < address.size() && address[end] != QLatin1Char('?') && address[end] != QLatin1Char('#'))
        ++end;
    return address.mid(start, end - start);
}

// A name the library's control record may list: one entry of the side folder, nothing beyond it.
bool isPlainName(const QString &name) {
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

QString orNil(const std::optional<QString> &part) {
    return part ? *part : QStringLiteral("nil");
}

} // namespace

DownloadGridClient::DownloadGridClient(const GridLibrary &library, QObject *parent)
    : QObject(parent), m_library(library) {
    m_updateTimer.setInterval(pollIntervalMs);
    connect(&m_updateTimer, &QTimer::timeout, this, &DownloadGridClient::poll);
}

bool DownloadGridClient::acceptsAddress(const QString &address) const {
    return QUrl(address).scheme() == QLatin1String("http");
}

bool DownloadGridClient::startTransfer(const QString &address, const QString &localSavePath,
                                       const QString &downloadFolder, qint64 fileIdx, qint64 size) {
    if (!acceptsAddress(address))
        return false;
    const QUrl url(address);
    std::optional<QString> host, path, query;
    if (url.isValid()) {
        if (!url.host().isEmpty())
            host = url.host();
        // The path goes to the library as the service wrote it: decoding would turn "%2F" into "/",
        // which names another resource on many hosts.
        path = writtenPath(address);
        // The query goes to the library exactly as the address carries it.
        const qsizetype mark = address.indexOf(QLatin1Char('?'));
        if (mark >= 0)
            query = address.mid(mark + 1).section(QLatin1Char('#'), 0, 0);
    }
    if (!url.isValid() || !host || !query) {
        qCWarning(transfer::lcTransfer, "host %s", qUtf8Printable(orNil(host)));
        qCWarning(transfer::lcTransfer, "path %s", qUtf8Printable(orNil(path)));
        qCWarning(transfer::lcTransfer, "parameterString %s", qUtf8Printable(orNil(query)));
        return false;
    }

    mGridStartDownloadData record;
    record.site = QStringLiteral("tessarin");
    record.server = *host + QStringLiteral(":80");
    record.serverfilename = *path;
    record.index = QString::number(fileIdx);
    record.hash = QUrl::fromPercentEncoding(path->toUtf8())
                      .section(QLatin1Char('/'), -1)
                      .section(QLatin1Char('_'), 0, 0);
    record.filesize = QString::number(size);
    record.localfilename = localSavePath;
    record.user_params = *query;
    record.downloadfolder = downloadFolder;
    const auto json = record.toJson();
    if (!json)
        return false;

    const char *resultText = m_library.startDownload(json->constData());
    const auto result =
        resultText ? mGridDownloadStartResult::fromJson(QByteArray(resultText)) : std::nullopt;
    if (!result || result->error != 0) {
        qCWarning(
            transfer::lcTransfer, "error : fast download did not start (%s)",
            qUtf8Printable(result ? QString::number(result->error) : QStringLiteral("no readable answer")));
        return false;
    }
    m_fileIdx = fileIdx;
    m_lastHeld = m_lastReceived = -1;
    m_sinceProgress.start();
    m_sinceProgressNotice.invalidate();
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
    // By the library's rule: only a folder that holds its control record is the library's, and only the
    // files the record lists go, then the record: the folder may be a user's, or hold other queued
    // files. It is reached through no link below the download folder.
    const BesideFolder side =
        openBesideSaveFile(downloadFolder, localSavePath, QStringLiteral(MGRID_SIDE_FOLDER_SUFFIX));
    if (!side.folder)
        return;
    const int controlFd =
        ::openat(side.folder.fd.get(), MGRID_CONTROL_RECORD, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    QFile control;
    if (controlFd < 0 || !control.open(controlFd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        if (controlFd >= 0)
            ::close(controlFd);
        return;
    }
    const QJsonValue listed =
        QJsonDocument::fromJson(control.read(1 << 20)).object().value(QLatin1String(MGRID_CONTROL_FILES));
    control.close();
    if (!listed.isArray())
        return;
    QSet<QString> own;
    for (const QJsonValue &name : listed.toArray()) {
        if (!name.isString() || !isPlainName(name.toString()))
            return; // not a record of the library's
        own.insert(name.toString());
    }
    own.remove(QStringLiteral(MGRID_CONTROL_RECORD));
    beneath::removeFiles(side.folder.fd.get(), [&own](const std::string &name) {
        return own.contains(QString::fromStdString(name));
    });
    // The record last, so that what it lists is never left without it.
    ::unlinkat(side.folder.fd.get(), MGRID_CONTROL_RECORD, 0);
    // Only when nothing else is left in it.
    ::unlinkat(side.holder.fd.get(), side.name.c_str(), AT_REMOVEDIR);
}

void DownloadGridClient::failAttempt(qint64 fileIdx, const QString &why) {
    qCWarning(transfer::lcTransfer, "%s", qUtf8Printable(why));
    m_updateTimer.stop();
    m_library.stopDownload();
    if (m_actionDelegate)
        m_actionDelegate->onDownloadFailed(fileIdx);
}

void DownloadGridClient::poll() {
    // The text stays the library's; it is copied at once.
    const char *text = m_library.getDownInfo();
    const auto status = text ? mGridDownloadStatusInfo::fromJson(QByteArray(text)) : std::nullopt;
    const auto key = status ? parseDecimalInt64(status->index) : std::nullopt;
    if (!key) {
        // A tick without a readable status is skipped; one that stays unreadable ends at the idle limit.
        failWhenIdle(m_fileIdx);
        return;
    }

    const bool ends = status->state >= MGRID_STATE_COMPLETE;
    if (status->current_file_size != 0 && m_actionDelegate &&
        (ends || !m_sinceProgressNotice.isValid() ||
         m_sinceProgressNotice.hasExpired(progressNoticeIntervalMs))) {
        m_sinceProgressNotice.start();
        m_actionDelegate->onDownloadProgress(*key, status->current_file_size,
                                             static_cast<double>(status->speed));
    }

    if (status->state == MGRID_STATE_COMPLETE) {
        m_updateTimer.stop();
        m_library.stopDownload();
        if (m_actionDelegate)
            m_actionDelegate->onDownloadCompleted(*key);
        return;
    }
    if (status->state == MGRID_STATE_STOPPED) {
        // Stopped, but not by us: nothing more will come of this attempt.
        qCInfo(transfer::lcTransfer, "cancel");
        failAttempt(*key, QStringLiteral("error : the fast-download library stopped the transfer"));
        return;
    }
    if (status->state >= MGRID_STATE_BAD_RECORD) {
        failAttempt(*key, QStringLiteral("error : fast download failed (state %1)").arg(status->state));
        return;
    }

    if (status->current_file_size != m_lastHeld || status->receive_size != m_lastReceived) {
        m_lastHeld = status->current_file_size;
        m_lastReceived = status->receive_size;
        m_sinceProgress.start();
    } else {
        failWhenIdle(*key);
    }
}

void DownloadGridClient::failWhenIdle(qint64 fileIdx) {
    if (m_sinceProgress.hasExpired(m_idleTimeoutMs))
        failAttempt(fileIdx, QStringLiteral("error : nothing received for %1 ms").arg(m_idleTimeoutMs));
}

} // namespace transfer
