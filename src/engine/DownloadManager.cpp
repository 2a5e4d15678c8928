#include "engine/DownloadManager.h"

#include "engine/QueuePersistence.h"
#include "engine/SettingsStore.h"
#include "protocol/DownloadInfoLookup.h"
#include "protocol/ServiceText.h"
#include "transfer/DownloadHttpClient.h"

#include <QFileInfo>
#include <QStandardPaths>

#include <cstdio>

namespace {

// The download folder an item's save path was built under: the save path less "/" + folder + name.
// A save path of another shape is kept below its own folder.
QString downloadFolderOf(const DownloadFileInfo &item) {
    const QString below = QLatin1Char('/') + item.fileDir + item.fileName;
    if (!item.fileName.isEmpty() && item.localSavePath.size() > below.size() && item.localSavePath.endsWith(below))
        return item.localSavePath.chopped(below.size());
    return QFileInfo(item.localSavePath).path();
}

void consoleLine(const QString &text) {
    std::fputs(text.toLocal8Bit().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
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

} // namespace

DownloadManager::DownloadManager(ServiceClient *service, SettingsStore *settings, QueuePersistence *persistence,
                                 CompletionAlert *completionAlert, QObject *parent)
    : QObject(parent), m_service(service), m_settings(settings), m_persistence(persistence),
      m_completionAlert(completionAlert), m_httpDownClient(std::make_unique<DownloadHttpClient>()) {
    m_httpDownClient->setActionDelegate(this);
}

DownloadManager::~DownloadManager() = default;

void DownloadManager::loadDownloadSettings() {
    const QVariant basePath = m_settings->value(QLatin1String(SettingsStore::basePathKey));
    if (basePath.typeId() == QMetaType::QString) {
        m_defaultBaseDownloadPath = basePath.toString();
    } else {
        m_defaultBaseDownloadPath = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
        m_settings->setValue(QLatin1String(SettingsStore::basePathKey), m_defaultBaseDownloadPath);
    }
    if (const auto fast = storedBoolean(m_settings->value(QLatin1String(SettingsStore::useDownloadFastKey)))) {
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

void DownloadManager::saveDownloadQueue() { m_persistence->saveDownloadQueue(downloadInfo); }

void DownloadManager::restoreDownloadQueue() { m_persistence->restoreDownloadQueue(downloadInfo); }

qsizetype DownloadManager::indexOfFile(qint64 fileIndex) const {
    for (qsizetype i = 0; i < downloadInfo.size(); ++i) {
        if (downloadInfo[i].fileIndex == fileIndex)
            return i;
    }
    return -1;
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

    const auto next = std::find_if(downloadInfo.cbegin(), downloadInfo.cend(),
                                   [](const DownloadFileInfo &item) { return isPending(item.status); });
    if (next == downloadInfo.cend()) {
        if (m_completionAlert)
            m_completionAlert->showDownloadsComplete();
        setDownloading(false);
        return;
    }

    const qint64 fileIdx = next->fileIndex;
    m_currentFileIndex = fileIdx;
    const ReqDownloadInfo request{next->userID,
                                  {ReqDownloadInfoDetail{QString::number(next->bbsIndex), QString::number(fileIdx)}}};
    const quint64 serial = ++m_lookupSerial;
    m_pendingLookup = serial;
    lookupDownloadInfo(*m_service, request, this, [this, serial, fileIdx](const DownloadInfoResult &result) {
        onDownloadInfoAnswer(serial, fileIdx, result);
    });
}

void DownloadManager::onDownloadInfoAnswer(quint64 lookupSerial, qint64 fileIdx, const DownloadInfoResult &result) {
    // An answer for a run that was stopped (and perhaps started again) must not start anything.
    if (!m_isDownloading || lookupSerial != m_pendingLookup)
        return;
    m_pendingLookup = 0;

    const bool itemQueued = indexOfFile(fileIdx) >= 0;
    std::optional<QString> address;
    if (!result.value) {
        consoleLine(QStringLiteral("error : ") + result.error);
    } else if (result.value->fileinfo.isEmpty()) {
        consoleLine(QStringLiteral("error : the service gave no download address"));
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

    const qsizetype index = indexOfFile(fileIdx);
    if (index < 0) {
        // Removed while its address was looked up: go on with the rest of the queue.
        startNextDownload();
        return;
    }
    DownloadFileInfo &item = downloadInfo[index];
    // The client makes the missing folders itself, below the download folder and through no link.
    DownloadTransferClient &client = chooseClient(item);
    if (client.startTransfer(*address, item.localSavePath, downloadFolderOf(item), fileIdx, item.size))
        return;

    // A refusal counts like a failure, so an address that never starts cannot be asked for forever.
    if (item.reDownCount > maxRetriedFailures) {
        item.status = DownloadStatus::ITEM_STATE_ERROR;
        publish(fileIdx, {DownloadTableViewColumns::Status});
        saveDownloadQueue();
    } else {
        item.reDownCount += 1;
    }
    startNextDownload();
}

DownloadTransferClient &DownloadManager::chooseClient(const DownloadFileInfo &item) {
    const bool gridAllowed = item.reDownCount < failuresBeforeHttpFallback || item.size <= gridSizeLimit;
    if (m_useGridDownload && gridAllowed && m_gridDownClient)
        return *m_gridDownClient;
    return *m_httpDownClient;
}

void DownloadManager::stopCurrentDownload() {
    const qsizetype index = indexOfFile(m_currentFileIndex);
    if (index >= 0) {
        downloadInfo[index].status = DownloadStatus::ITEM_STATE_STOP;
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
}

void DownloadManager::onDownloadStarted(qint64 fileIdx) {
    const qsizetype index = indexOfFile(fileIdx);
    if (index < 0)
        return;
    downloadInfo[index].status = DownloadStatus::ITEM_STATE_TRANS;
    saveDownloadQueue();
    publish(fileIdx, {DownloadTableViewColumns::Status});
}

void DownloadManager::onDownloadSizeChanged(qint64 fileIdx, qint64 size) {
    const qsizetype index = indexOfFile(fileIdx);
    if (index < 0)
        return;
    downloadInfo[index].size = size;
    saveDownloadQueue();
    publish(fileIdx, {DownloadTableViewColumns::Size, DownloadTableViewColumns::ProgressBar});
}

void DownloadManager::onDownloadProgress(qint64 fileIdx, qint64 currentSize, double speed) {
    const qsizetype index = indexOfFile(fileIdx);
    if (index < 0)
        return;
    if (currentSize == 0)
        consoleLine(QStringLiteral("size zero : "));
    downloadInfo[index].currentSize = currentSize;
    downloadInfo[index].speed = speed;
    publish(fileIdx,
            {DownloadTableViewColumns::Size, DownloadTableViewColumns::ProgressBar, DownloadTableViewColumns::Speed});
}

void DownloadManager::onDownloadCompleted(qint64 fileIdx) {
    const qsizetype index = indexOfFile(fileIdx);
    if (index >= 0) {
        downloadInfo[index].status = DownloadStatus::ITEM_STATE_COMPLETE;
        if (m_gridDownClient)
            m_gridDownClient->discardPartialState(downloadInfo[index].localSavePath,
                                                  downloadFolderOf(downloadInfo[index]));
        publish(fileIdx, {DownloadTableViewColumns::Status});
        saveDownloadQueue();
    }
    if (m_isDownloading)
        startNextDownload();
}

void DownloadManager::countFailure(DownloadFileInfo &item) {
    if (item.reDownCount > maxRetriedFailures) {
        item.status = DownloadStatus::ITEM_STATE_ERROR;
    } else {
        item.reDownCount += 1;
        item.status = DownloadStatus::ITEM_STATE_DEFER;
    }
}

void DownloadManager::onDownloadFailed(qint64 fileIdx) {
    const qsizetype index = indexOfFile(fileIdx);
    if (index >= 0) {
        countFailure(downloadInfo[index]);
        publish(fileIdx, {DownloadTableViewColumns::Status});
        saveDownloadQueue();
    }
    if (m_isDownloading)
        startNextDownload();
}
