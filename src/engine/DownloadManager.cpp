#include "engine/DownloadManager.h"

#include "engine/EngineLog.h"
#include "engine/QueuePersistence.h"
#include "engine/SettingsStore.h"
#include "protocol/DownloadInfoLookup.h"
#include "protocol/ServiceText.h"
#include "transfer/DownloadHttpClient.h"
#include "transfer/SaveFileBelow.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace engine {

using protocol::decodeServiceText;
using protocol::DownloadInfoResult;
using protocol::lookupDownloadInfo;
using protocol::ReqDownloadInfo;
using protocol::ReqDownloadInfoDetail;
using protocol::ServiceClient;
using transfer::BesideFolder;
using transfer::DownloadHttpClient;
using transfer::DownloadTransferClient;
using transfer::openBesideSaveFile;

namespace {

// The download folder an item's save path was built under: the save path less "/" + folder + name.
// A save path of another shape is kept below its own folder.
QString downloadFolderOf(const DownloadFileInfo &item) {
    const QString below = QLatin1Char('/') + item.fileDir + item.fileName;
    if (!item.fileName.isEmpty() && item.localSavePath.size() > below.size() &&
        item.localSavePath.endsWith(below))
        return item.localSavePath.chopped(below.size());
    return QFileInfo(item.localSavePath).path();
}

// INI files keep no types: a boolean comes back as the text "true" or "false".
std::optional<bool> storedBoolean(const QVariant &value) {
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    if (value.typeId() == QMetaType::QString) {
        const QString text = value.toString().trimmed().toLower();
        if (text == QLatin1String("true"))
            return true;
        if (text == QLatin1String("false"))
            return false;
    }
    return std::nullopt;
}

// Removes what is at `path` only when it is a regular file itself: unlink never follows a link, and
// the test before it keeps folders and devices out.
// Removes the regular file at an item's save path. Its folder is reached below the download folder with no
// link followed, and only a regular file there is unlinked: never a link's target, never a folder.
void removeSavedFile(const DownloadFileInfo &item) {
    const QString &path = item.localSavePath;
    const auto cannot = [&path](int code) {
        qCWarning(engine::lcEngine, "error : cannot remove the file %s: %s", qUtf8Printable(path),
                  std::strerror(code));
    };
    const BesideFolder place = openBesideSaveFile(downloadFolderOf(item), path, QString());
    if (!place.holder) {
        if (!place.holder.missing)
            qCWarning(engine::lcEngine, "error : cannot remove the file %s: %s", qUtf8Printable(path),
                      place.holder.error.empty() ? "not below the download folder"
                                                 : place.holder.error.c_str());
        return;
    }
    struct stat info {};
    if (::fstatat(place.holder.fd.get(), place.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            cannot(errno);
        return;
    }
    if (!S_ISREG(info.st_mode)) {
        qCWarning(engine::lcEngine, "error : not removed, not a regular file: %s", qUtf8Printable(path));
        return;
    }
    if (::unlinkat(place.holder.fd.get(), place.name.c_str(), 0) != 0)
        cannot(errno);
}

} // namespace

DownloadManager::DownloadManager(ServiceClient *service, SettingsStore *settings,
                                 QueuePersistence *persistence, CompletionAlert *completionAlert,
                                 QObject *parent)
    : QObject(parent), m_service(service), m_settings(settings), m_persistence(persistence),
      m_completionAlert(completionAlert), m_httpDownClient(std::make_unique<DownloadHttpClient>()) {
    m_httpDownClient->setActionDelegate(this);
    m_saveTimer.setSingleShot(true);
    connect(&m_saveTimer, &QTimer::timeout, this, &DownloadManager::saveDownloadQueueNow);
    connect(&downloadInfo, &DownloadQueue::saveWanted, this, &DownloadManager::saveDownloadQueue);
}

// A save that was asked for is never dropped.
DownloadManager::~DownloadManager() {
    if (m_saveTimer.isActive())
        saveDownloadQueueNow();
}

void DownloadManager::loadDownloadSettings() {
    const QVariant basePath = m_settings->value(QLatin1String(SettingsStore::basePathKey));
    // An empty or relative folder would put the files under the root or the working folder.
    if (basePath.typeId() == QMetaType::QString && QDir::isAbsolutePath(basePath.toString())) {
        m_defaultBaseDownloadPath = basePath.toString();
    } else {
        m_defaultBaseDownloadPath = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
        m_settings->setValue(QLatin1String(SettingsStore::basePathKey), m_defaultBaseDownloadPath);
    }
    if (const auto fast =
            storedBoolean(m_settings->value(QLatin1String(SettingsStore::useDownloadFastKey)))) {
        m_useGridDownload = *fast;
        m_settings->setValue(QLatin1String(SettingsStore::useDownloadFastKey), *fast);
    }
}

void DownloadManager::setDefaultBaseDownloadPath(const QString &path) {
    m_defaultBaseDownloadPath = path;
    m_settings->setValue(QLatin1String(SettingsStore::basePathKey), path);
}

void DownloadManager::setUseGridDownload(bool on) {
    m_useGridDownload = on;
    m_settings->setValue(QLatin1String(SettingsStore::useDownloadFastKey), on);
}

// The store is written atomically and flushed at every save, so a crash leaves the queue as of the
// last save: at most one event-loop turn behind for edits and new items, and noticeSaveWindowMs behind
// for transfer notices. What a notice changes is found again from the files themselves: an item stored
// as transferring comes back waiting and resumes from the bytes on disk.
void DownloadManager::saveDownloadQueue() {
    if (!m_saveTimer.isActive() || m_saveTimer.remainingTime() > 0)
        m_saveTimer.start(0);
}

void DownloadManager::saveAfterNotice() {
    if (!m_saveTimer.isActive())
        m_saveTimer.start(noticeSaveWindowMs);
}

void DownloadManager::saveDownloadQueueNow() {
    m_saveTimer.stop();
    m_persistence->saveDownloadQueue(downloadInfo.items());
}

void DownloadManager::restoreDownloadQueue() {
    QList<DownloadFileInfo> restored;
    m_persistence->restoreDownloadQueue(restored);
    downloadInfo.enqueue(restored);
}

void DownloadManager::setDownloading(bool downloading) {
    m_isDownloading = downloading;
    isDownloadChangedSubject.publish(downloading);
}

void DownloadManager::publish(qint64 fileIdx, QList<DownloadTableViewColumns> columns) {
    downloadUpdateSubject.publish(DownloadTableViewUpdateData{fileIdx, std::move(columns)});
}

void DownloadManager::startNextDownload() {
    if (!m_isDownloading)
        setDownloading(true);
    // One item at a time: while an address lookup is outstanding, its answer moves the run on.
    if (m_pendingLookup != 0)
        return;

    const qsizetype nextRow = downloadInfo.firstPendingRow();
    if (nextRow < 0) {
        if (m_completionAlert) {
            const qsizetype failed =
                std::count_if(downloadInfo.begin(), downloadInfo.end(), [](const DownloadFileInfo &item) {
                    return item.status == DownloadStatus::ITEM_STATE_ERROR;
                });
            m_completionAlert->showDownloadsComplete(failed);
        }
        setDownloading(false);
        return;
    }

    const DownloadFileInfo &next = downloadInfo.at(nextRow);
    const qint64 fileIdx = next.fileIndex;
    m_currentFileIndex = fileIdx;
    const ReqDownloadInfo request{
        next.userID, {ReqDownloadInfoDetail{QString::number(next.bbsIndex), QString::number(fileIdx)}}};
    const quint64 serial = ++m_lookupSerial;
    m_pendingLookup = serial;
    lookupDownloadInfo(*m_service, request, this, [this, serial, fileIdx](const DownloadInfoResult &result) {
        onDownloadInfoAnswer(serial, fileIdx, result);
    });
}

void DownloadManager::onDownloadInfoAnswer(quint64 lookupSerial, qint64 fileIdx,
                                           const DownloadInfoResult &result) {
    // An answer for a run that was stopped (and perhaps started again) must not start anything.
    if (!m_isDownloading || lookupSerial != m_pendingLookup)
        return;
    m_pendingLookup = 0;

    const bool itemQueued = indexOfFile(fileIdx) >= 0;
    std::optional<QString> address;
    if (!result.value) {
        qCWarning(engine::lcEngine, "error : %s", qUtf8Printable(result.error));
    } else if (result.value->fileinfo.isEmpty()) {
        qCWarning(engine::lcEngine, "error : the service gave no download address");
    } else {
        address = decodeServiceText(result.value->fileinfo.first().url);
    }
    if (!address) {
        if (itemQueued)
            onDownloadFailed(fileIdx);
        else
            startNextDownload();
        return;
    }

    DownloadFileInfo *found = downloadInfo.findForUpdate(fileIdx);
    if (!found) {
        // Removed while its address was looked up: go on with the rest of the queue.
        startNextDownload();
        return;
    }
    DownloadFileInfo &item = *found;
    // The client makes the missing folders itself, below the download folder and through no link.
    DownloadTransferClient &client = chooseClient(item, *address);
    if (client.startTransfer(*address, item.localSavePath, downloadFolderOf(item), fileIdx, item.size))
        return;
    // The grid refusing an address (one without a query, say) is no failure of the file: this attempt
    // goes over HTTP.
    if (&client != m_httpDownClient.get() &&
        m_httpDownClient->startTransfer(*address, item.localSavePath, downloadFolderOf(item), fileIdx,
                                        item.size))
        return;

    // A refusal counts like a failure, so an address that never starts cannot be asked for forever.
    if (item.reDownCount > maxRetriedFailures) {
        item.status = DownloadStatus::ITEM_STATE_ERROR;
        if (m_gridDownClient)
            m_gridDownClient->discardPartialState(item.localSavePath, downloadFolderOf(item));
        publish(fileIdx, {DownloadTableViewColumns::Status});
        saveAfterNotice();
    } else {
        item.reDownCount += 1;
    }
    startNextDownload();
}

DownloadTransferClient &DownloadManager::chooseClient(const DownloadFileInfo &item, const QString &address) {
    const bool gridAllowed = item.reDownCount < failuresBeforeHttpFallback || item.size <= gridSizeLimit;
    if (m_useGridDownload && gridAllowed && m_gridDownClient && m_gridDownClient->acceptsAddress(address))
        return *m_gridDownClient;
    return *m_httpDownClient;
}

void DownloadManager::stopCurrentDownload() {
    if (DownloadFileInfo *item = downloadInfo.findForUpdate(m_currentFileIndex)) {
        item->status = DownloadStatus::ITEM_STATE_STOP;
        const qint64 stopped = m_currentFileIndex;
        m_currentFileIndex = -1;
        publish(stopped, {DownloadTableViewColumns::Status});
    }
    m_pendingLookup = 0;
    setDownloading(false);
    if (m_httpDownClient->isTransferring())
        m_httpDownClient->stopTransfer();
    if (m_gridDownClient && m_gridDownClient->isTransferring())
        m_gridDownClient->stopTransfer();
    // The stopped state is stored at once, so a stop is never undone by a crash.
    saveDownloadQueueNow();
}

QList<qsizetype> DownloadManager::retryableRows(const QList<qsizetype> &rows) const {
    QList<qsizetype> retryable;
    for (const qsizetype row : rows) {
        if (row < 0 || row >= downloadInfo.size())
            continue;
        const DownloadFileInfo &item = downloadInfo[row];
        // The item being fetched already has its turn.
        if (m_isDownloading && item.fileIndex == m_currentFileIndex)
            continue;
        if (QueueEditing::isRetryable(item.status))
            retryable.append(row);
    }
    return retryable;
}

QueueEdit DownloadManager::retryItems(const QList<qsizetype> &rows) {
    const QueueEdit edit = downloadInfo.retry(retryableRows(rows));
    if (edit.changed && !m_isDownloading)
        startNextDownload();
    return edit;
}

QueueEdit DownloadManager::deleteItemsAndFiles(const QList<qsizetype> &rows) {
    // In queue order, once each.
    QList<qsizetype> chosen;
    for (const qsizetype row : rows) {
        if (row >= 0 && row < downloadInfo.size())
            chosen.append(row);
    }
    std::sort(chosen.begin(), chosen.end());
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    const auto isChosen = [&](qsizetype row) {
        return std::binary_search(chosen.begin(), chosen.end(), row);
    };

    const bool currentChosen =
        m_isDownloading && std::any_of(chosen.begin(), chosen.end(), [this](qsizetype row) {
            return downloadInfo[row].fileIndex == m_currentFileIndex;
        });
    if (currentChosen)
        stopCurrentDownload();

    // A file that an item staying in the queue saves to is that item's file too.
    QSet<QString> keptPaths;
    for (qsizetype row = 0; row < downloadInfo.size(); ++row) {
        if (!isChosen(row))
            keptPaths.insert(DownloadQueue::savePathKey(downloadInfo[row].localSavePath));
    }
    for (const qsizetype row : chosen) {
        const QString &path = downloadInfo[row].localSavePath;
        if (keptPaths.contains(DownloadQueue::savePathKey(path))) {
            qCWarning(engine::lcEngine, "error : not removed, another queued item saves to %s",
                      qUtf8Printable(path));
            continue;
        }
        removeSavedFile(downloadInfo[row]);
        if (m_gridDownClient)
            m_gridDownClient->discardPartialState(path, downloadFolderOf(downloadInfo[row]));
    }

    const QueueEdit edit = downloadInfo.removeRows(chosen);
    if (currentChosen)
        startNextDownload();
    return edit;
}

void DownloadManager::onDownloadStarted(qint64 fileIdx) {
    DownloadFileInfo *item = downloadInfo.findForUpdate(fileIdx);
    if (!item)
        return;
    item->status = DownloadStatus::ITEM_STATE_TRANS;
    saveAfterNotice();
    publish(fileIdx, {DownloadTableViewColumns::Status});
}

void DownloadManager::onDownloadSizeChanged(qint64 fileIdx, qint64 size) {
    DownloadFileInfo *item = downloadInfo.findForUpdate(fileIdx);
    // The size the service gave wins: a host's length only fills a size that is not known.
    if (!item || item->size > 0)
        return;
    item->size = size;
    saveAfterNotice();
    publish(fileIdx, {DownloadTableViewColumns::Size, DownloadTableViewColumns::ProgressBar});
}

void DownloadManager::onDownloadProgress(qint64 fileIdx, qint64 currentSize, double speed) {
    DownloadFileInfo *item = downloadInfo.findForUpdate(fileIdx);
    if (!item)
        return;
    if (currentSize == 0)
        qCInfo(engine::lcEngine, "size zero : ");
    item->currentSize = currentSize;
    item->speed = speed;
    publish(fileIdx, {DownloadTableViewColumns::Size, DownloadTableViewColumns::ProgressBar,
                      DownloadTableViewColumns::Speed});
}

void DownloadManager::onDownloadCompleted(qint64 fileIdx) {
    if (DownloadFileInfo *item = downloadInfo.findForUpdate(fileIdx)) {
        item->status = DownloadStatus::ITEM_STATE_COMPLETE;
        if (m_gridDownClient)
            m_gridDownClient->discardPartialState(item->localSavePath, downloadFolderOf(*item));
        publish(fileIdx, {DownloadTableViewColumns::Status});
        saveAfterNotice();
    }
    if (m_isDownloading)
        startNextDownload();
}

void DownloadManager::countFailure(DownloadFileInfo &item) {
    if (item.reDownCount > maxRetriedFailures) {
        item.status = DownloadStatus::ITEM_STATE_ERROR;
        // No attempt follows: what the fast-download library kept for the file goes with it.
        if (m_gridDownClient)
            m_gridDownClient->discardPartialState(item.localSavePath, downloadFolderOf(item));
    } else {
        item.reDownCount += 1;
        item.status = DownloadStatus::ITEM_STATE_DEFER;
    }
}

void DownloadManager::onDownloadFailed(qint64 fileIdx) {
    if (DownloadFileInfo *item = downloadInfo.findForUpdate(fileIdx)) {
        countFailure(*item);
        publish(fileIdx, {DownloadTableViewColumns::Status});
        saveAfterNotice();
    }
    if (m_isDownloading)
        startNextDownload();
}

} // namespace engine
