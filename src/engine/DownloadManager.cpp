#include "engine/DownloadManager.h"

#include "engine/EngineLog.h"
#include "engine/QueuePersistence.h"
#include "engine/SettingsStore.h"
#include "protocol/DownloadInfoLookup.h"
#include "protocol/ServiceText.h"
#include "transfer/DownloadHttpClient.h"
#include "transfer/SaveFileBelow.h"
#include "transfer/common/KeptValidator.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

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

// Removes the regular file at an item's save path, and the validator record a file system without
// extended attributes keeps beside it. Its folder is reached below the download folder with no link
// followed, and only a regular file there is unlinked: never a link's target, never a folder.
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
    const std::string record = transfer::kept::sideRecordName(place.name);
    struct stat recordInfo {};
    if (::fstatat(place.holder.fd.get(), record.c_str(), &recordInfo, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(recordInfo.st_mode))
        ::unlinkat(place.holder.fd.get(), record.c_str(), 0);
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
    // A gathered save stores what changed; the store is written whole only now and then.
    connect(&m_saveTimer, &QTimer::timeout, this,
            [this] { m_persistence->saveDownloadQueue(m_queue.items(), m_queue.takeChanges()); });
}

// A save that was asked for is never dropped.
DownloadManager::~DownloadManager() {
    if (m_saveTimer.isActive())
        saveDownloadQueueNow();
}

void DownloadManager::loadDownloadSettings() {
    m_defaultBaseDownloadPath = m_settings->basePath();
    m_useGridDownload = m_settings->useDownloadFast();
}

void DownloadManager::setDefaultBaseDownloadPath(const QString &path) {
    m_defaultBaseDownloadPath = path;
    m_settings->setBasePath(path);
}

void DownloadManager::setUseGridDownload(bool on) {
    m_useGridDownload = on;
    m_settings->setUseDownloadFast(on);
}

// Every save is flushed (what changed appended to the journal, or the store written whole and
// atomically), so a crash leaves the queue as of the last save: at most one event-loop turn behind for
// edits and new items, and noticeSaveWindowMs behind for transfer notices. What a notice changes is
// found again from the files themselves: an item stored as transferring comes back waiting and resumes
// from the bytes on disk.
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
    m_persistence->saveDownloadQueue(m_queue.items(), m_queue.takeChanges(),
                                     QueuePersistence::SaveKind::Whole);
}

void DownloadManager::restoreDownloadQueue() {
    QList<DownloadFileInfo> restored;
    m_persistence->restoreDownloadQueue(restored);
    restoreItems(restored);
}

void DownloadManager::restoreItems(const QList<DownloadFileInfo> &items) {
    m_queue.enqueue(items);
}

void DownloadManager::setDownloading(bool downloading) {
    m_isDownloading = downloading;
    isDownloadChangedSubject.publish(downloading);
}

void DownloadManager::publish(qint64 fileIdx, QList<DownloadTableViewColumns> columns) {
    m_queue.announceFieldChange(fileIdx, columns);
    downloadUpdateSubject.publish(DownloadTableViewUpdateData{fileIdx, std::move(columns)});
}

void DownloadManager::startNextDownload() {
    fetchRow(m_queue.firstPendingRow());
}

void DownloadManager::fetchRow(qsizetype nextRow) {
    if (!m_isDownloading)
        setDownloading(true);
    // One item at a time: while an address lookup is outstanding, its answer moves the run on.
    if (m_pendingLookup != 0)
        return;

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

    const DownloadFileInfo &next = m_queue.at(nextRow);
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
    QString reason;
    if (!result.value) {
        reason = result.error;
        qCWarning(engine::lcEngine, "error : %s", qUtf8Printable(reason));
    } else if (result.value->fileinfo.isEmpty()) {
        reason = QStringLiteral("the service gave no download address");
        qCWarning(engine::lcEngine, "error : %s", qUtf8Printable(reason));
    } else {
        address = decodeServiceText(result.value->fileinfo.first().url);
        if (!address)
            reason = QStringLiteral("the download address does not decode");
    }
    if (!address) {
        if (itemQueued)
            onDownloadFailed(fileIdx, reason);
        else
            startNextDownload();
        return;
    }

    DownloadFileInfo *found = m_queue.findForUpdate(fileIdx);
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
    failItem(item, QStringLiteral("the transfer could not be started"));
    startNextDownload();
}

DownloadTransferClient &DownloadManager::chooseClient(const DownloadFileInfo &item, const QString &address) {
    const bool gridAllowed = item.reDownCount < failuresBeforeHttpFallback || item.size <= gridSizeLimit;
    if (m_useGridDownload && gridAllowed && m_gridDownClient && m_gridDownClient->acceptsAddress(address))
        return *m_gridDownClient;
    return *m_httpDownClient;
}

void DownloadManager::stopCurrentDownload() {
    if (DownloadFileInfo *item = m_queue.findForUpdate(m_currentFileIndex)) {
        item->status = DownloadStatus::ITEM_STATE_STOP;
        const qint64 stopped = m_currentFileIndex;
        m_currentFileIndex = -1;
        publish(stopped, {DownloadTableViewColumns::Status});
    }
    setDownloading(false);
    releaseCurrentItem();
    // The stopped state is stored at once, so a stop is never undone by a crash.
    saveDownloadQueueNow();
}

void DownloadManager::releaseCurrentItem() {
    m_pendingLookup = 0;
    if (m_httpDownClient->isTransferring())
        m_httpDownClient->stopTransfer();
    if (m_gridDownClient && m_gridDownClient->isTransferring())
        m_gridDownClient->stopTransfer();
}

void DownloadManager::queueOrderedItems(QList<DownloadFileInfo> items) {
    if (!items.isEmpty()) {
        m_queue.enqueue(std::move(items));
        saveDownloadQueue();
    }
    if (!m_isDownloading && !m_queue.isEmpty())
        startNextDownload();
}

QueueEdit DownloadManager::edited(const QueueEdit &edit) {
    if (edit.save)
        saveDownloadQueue();
    return edit;
}

QueueEdit DownloadManager::deleteSelected(const QList<qsizetype> &selectedRows) {
    // Only the lowest selected row counts; when it is the item being fetched, nothing happens at all.
    const auto lowest = std::min_element(selectedRows.begin(), selectedRows.end());
    if (lowest != selectedRows.end() && *lowest >= 0 && *lowest < m_queue.size() &&
        holdsItem(m_queue.at(*lowest).fileIndex))
        return {};
    return edited(m_queue.deleteSelected(selectedRows));
}

QueueEdit DownloadManager::deleteCompleted() {
    return edited(m_queue.deleteCompleted());
}

QueueEdit DownloadManager::moveToTop(const QList<qsizetype> &selectedRows) {
    return edited(m_queue.moveToTop(selectedRows));
}

QueueEdit DownloadManager::moveToBottom(const QList<qsizetype> &selectedRows) {
    return edited(m_queue.moveToBottom(selectedRows));
}

QueueEdit DownloadManager::moveUp(const QList<qsizetype> &selectedRows) {
    return edited(m_queue.moveUp(selectedRows));
}

QueueEdit DownloadManager::moveDown(const QList<qsizetype> &selectedRows) {
    return edited(m_queue.moveDown(selectedRows));
}

bool DownloadManager::fetchNow(qint64 fileIndex) {
    const qsizetype row = m_queue.indexOfFile(fileIndex);
    if (row < 0 || holdsItem(fileIndex) || m_queue.at(row).status == DownloadStatus::ITEM_STATE_COMPLETE)
        return false;
    if (m_isDownloading) {
        releaseCurrentItem();
        // The item that was being fetched waits for its turn again; its partial file is resumed then.
        if (DownloadFileInfo *current = m_queue.findForUpdate(m_currentFileIndex)) {
            current->status = DownloadStatus::ITEM_STATE_WAIT;
            publish(current->fileIndex, {DownloadTableViewColumns::Status});
        }
        m_currentFileIndex = -1;
    }
    DownloadFileInfo &chosen = *m_queue.findForUpdate(fileIndex);
    if (!isPending(chosen.status)) {
        chosen.status = DownloadStatus::ITEM_STATE_WAIT;
        chosen.reDownCount = 0;
        publish(fileIndex, {DownloadTableViewColumns::Status});
    }
    saveDownloadQueue();
    fetchRow(m_queue.indexOfFile(fileIndex));
    return true;
}

void DownloadManager::setAside(const QList<qint64> &fileIndexes) {
    bool currentSetAside = false;
    bool changed = false;
    for (const qint64 fileIndex : fileIndexes) {
        DownloadFileInfo *item = m_queue.findForUpdate(fileIndex);
        if (!item || item->status == DownloadStatus::ITEM_STATE_COMPLETE ||
            item->status == DownloadStatus::ITEM_STATE_CANCEL)
            continue;
        if (holdsItem(fileIndex) && !currentSetAside) {
            currentSetAside = true;
            releaseCurrentItem();
            m_currentFileIndex = -1;
        }
        item->status = DownloadStatus::ITEM_STATE_CANCEL;
        publish(fileIndex, {DownloadTableViewColumns::Status});
        changed = true;
    }
    if (changed)
        saveDownloadQueue();
    if (currentSetAside)
        startNextDownload();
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
    const QueueEdit edit = edited(m_queue.retry(retryableRows(rows)));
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

    const bool currentChosen = std::any_of(chosen.begin(), chosen.end(), [this](qsizetype row) {
        return holdsItem(downloadInfo[row].fileIndex);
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

    const QueueEdit edit = edited(m_queue.removeRows(chosen));
    // The user ended the run by removing its file: with nothing left to fetch there is no completion to tell.
    if (currentChosen && m_queue.firstPendingRow() >= 0)
        startNextDownload();
    return edit;
}

void DownloadManager::onDownloadStarted(qint64 fileIdx) {
    DownloadFileInfo *item = m_queue.findForUpdate(fileIdx);
    if (!item)
        return;
    item->status = DownloadStatus::ITEM_STATE_TRANS;
    saveAfterNotice();
    publish(fileIdx, {DownloadTableViewColumns::Status});
}

void DownloadManager::onDownloadSizeChanged(qint64 fileIdx, qint64 size) {
    DownloadFileInfo *item = m_queue.findForUpdate(fileIdx);
    // The size the service gave wins: a host's length only fills a size that is not known.
    if (!item || item->size > 0)
        return;
    item->size = size;
    saveAfterNotice();
    publish(fileIdx, {DownloadTableViewColumns::Size, DownloadTableViewColumns::ProgressBar});
}

void DownloadManager::onDownloadProgress(qint64 fileIdx, qint64 currentSize, double speed) {
    DownloadFileInfo *item = m_queue.findForUpdate(fileIdx);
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
    if (DownloadFileInfo *item = m_queue.findForUpdate(fileIdx)) {
        item->status = DownloadStatus::ITEM_STATE_COMPLETE;
        if (m_gridDownClient)
            m_gridDownClient->discardPartialState(item->localSavePath, downloadFolderOf(*item));
        publish(fileIdx, {DownloadTableViewColumns::Status});
        saveAfterNotice();
    }
    if (m_isDownloading)
        startNextDownload();
}

void DownloadManager::countFailure(DownloadFileInfo &item, const QString &reason) {
    if (item.reDownCount > maxRetriedFailures) {
        item.status = DownloadStatus::ITEM_STATE_ERROR;
    } else {
        item.reDownCount += 1;
        item.status = DownloadStatus::ITEM_STATE_DEFER;
    }
    // The clients' console lines begin with "error : "; the item keeps the reason alone.
    item.failureReason = reason.startsWith(QLatin1String("error : ")) ? reason.mid(8) : reason;
}

void DownloadManager::failItem(DownloadFileInfo &item, const QString &reason) {
    countFailure(item, reason);
    // No attempt follows: what the fast-download library kept for the file goes with it.
    if (item.status == DownloadStatus::ITEM_STATE_ERROR && m_gridDownClient)
        m_gridDownClient->discardPartialState(item.localSavePath, downloadFolderOf(item));
    publish(item.fileIndex, {DownloadTableViewColumns::Status});
    saveAfterNotice();
}

void DownloadManager::onDownloadFailed(qint64 fileIdx, const QString &reason) {
    if (DownloadFileInfo *item = m_queue.findForUpdate(fileIdx))
        failItem(*item, reason);
    if (m_isDownloading)
        startNextDownload();
}

} // namespace engine
