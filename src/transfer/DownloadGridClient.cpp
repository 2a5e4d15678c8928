#include "transfer/DownloadGridClient.h"

#include "protocol/ServiceText.h"
#include "transfer/GridLibrary.h"
#include "transfer/GridRecords.h"
#include "transfer/SaveFileBelow.h"
#include "transfer/TransferLog.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUrl>

#include <fcntl.h>
#include <unistd.h>

namespace transfer {

using protocol::parseDecimalInt64;

namespace {

// Often enough that the end of a transfer is seen at once even on a fast line; a status read is cheap.
constexpr int pollIntervalMs = 50;
constexpr int progressNoticeIntervalMs = 500;

// The side folder's files as the library names them: its control record (and the record's temporary
// name while it is rewritten) and one file per segment.
bool isLibraryFile(const QString &name) {
    static const QRegularExpression pattern(QStringLiteral("^(control\\.json(\\.tmp)?|seg-[0-9]+)$"));
    return pattern.match(name).hasMatch();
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
        path = url.path(QUrl::FullyDecoded);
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
    record.hash = path->section(QLatin1Char('/'), -1).section(QLatin1Char('_'), 0, 0);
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
    // Only a folder that holds the library's control record is the library's, and only the files it
    // names are removed: the folder may be a user's, or hold other queued files. It is reached through
    // no link below the download folder.
    const BesideFolder side = openBesideSaveFile(downloadFolder, localSavePath, QStringLiteral(".mgrid"));
    if (!side.folder)
        return;
    const int controlFd = ::openat(side.folder.fd.get(), "control.json", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    QFile control;
    if (controlFd < 0 || !control.open(controlFd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        if (controlFd >= 0)
            ::close(controlFd);
        return;
    }
    const QJsonObject record = QJsonDocument::fromJson(control.read(1 << 20)).object();
    control.close();
    if (!record.value(QStringLiteral("version")).isDouble() ||
        !record.value(QStringLiteral("url")).isString())
        return;
    beneath::removeFiles(side.folder.fd.get(),
                         [](const std::string &name) { return isLibraryFile(QString::fromStdString(name)); });
    // Only when nothing else is left in it.
    ::unlinkat(side.holder.fd.get(), side.name.c_str(), AT_REMOVEDIR);
}

void DownloadGridClient::failAttempt(qint64 fileIdx, const QString &why) {
    qCWarning(transfer::lcTransfer, "%s", qUtf8Printable(why));
    m_updateTimer.stop();
    m_library.stopDownload();
    if (m_actionDelegate)
        m_actionDelegate->onDownloadFailed(fileIdx, why);
}

void DownloadGridClient::poll() {
    // The text stays the library's; it is copied at once.
    const char *text = m_library.getDownInfo();
    const auto status = text ? mGridDownloadStatusInfo::fromJson(QByteArray(text)) : std::nullopt;
    const auto key = status ? parseDecimalInt64(status->index) : std::nullopt;
    if (!key) {
        // A library that cannot say what it does is not left running unwatched.
        failAttempt(m_fileIdx, QStringLiteral("error : unreadable fast-download status"));
        return;
    }

    const bool ends = status->state >= 3;
    if (status->current_file_size != 0 && m_actionDelegate &&
        (ends || !m_sinceProgressNotice.isValid() ||
         m_sinceProgressNotice.hasExpired(progressNoticeIntervalMs))) {
        m_sinceProgressNotice.start();
        m_actionDelegate->onDownloadProgress(*key, status->current_file_size,
                                             static_cast<double>(status->speed));
    }

    if (status->state == 3) {
        m_updateTimer.stop();
        m_library.stopDownload();
        if (m_actionDelegate)
            m_actionDelegate->onDownloadCompleted(*key);
        return;
    }
    if (status->state == 4) {
        // Stopped, but not by us: nothing more will come of this attempt.
        qCInfo(transfer::lcTransfer, "cancel");
        failAttempt(*key, QStringLiteral("error : the fast-download library stopped the transfer"));
        return;
    }
    if (status->state >= 5) {
        failAttempt(*key, QStringLiteral("error : fast download failed (state %1)").arg(status->state));
        return;
    }

    if (status->current_file_size != m_lastHeld || status->receive_size != m_lastReceived) {
        m_lastHeld = status->current_file_size;
        m_lastReceived = status->receive_size;
        m_sinceProgress.start();
    } else if (m_sinceProgress.hasExpired(m_idleTimeoutMs)) {
        failAttempt(*key, QStringLiteral("error : nothing received for %1 ms").arg(m_idleTimeoutMs));
    }
}

} // namespace transfer
