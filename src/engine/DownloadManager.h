#pragma once

#include "engine/DownloadFileInfo.h"
#include "engine/DownloadQueue.h"
#include "engine/EventChannel.h"
#include "transfer/DownloadClientActionDelegate.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

namespace protocol {
class ServiceClient;
struct DownloadInfoResult;
} // namespace protocol
namespace transfer {
class DownloadHttpClient;
}

namespace engine {

class QueuePersistence;
class SettingsStore;

// Tells the user that the run is over; returns when the user has taken note (it may be modal).
class CompletionAlert {
public:
    virtual ~CompletionAlert() = default;
    // `failedCount` items of the queue ended in error; the text to show is
    // AlertTexts::downloadsCompleteText(failedCount).
    virtual void showDownloadsComplete(qsizetype failedCount) = 0;
};

// Owns the queue and runs it one file at a time: asks the service for each file's address, starts a
// transfer client and applies its notices, publishing every change on its channels.
class DownloadManager : public QObject, public transfer::DownloadClientActionDelegate {
    Q_OBJECT
public:
    // Files above this size that failed three times go over HTTP even with fast download on.
    static constexpr qint64 gridSizeLimit = 31457279;
    static constexpr qint64 failuresBeforeHttpFallback = 3;
    // A failure on an item with more counted failures than this makes it fail for good.
    static constexpr qint64 maxRetriedFailures = 4;

    DownloadManager(protocol::ServiceClient *service, SettingsStore *settings, QueuePersistence *persistence,
                    CompletionAlert *completionAlert, QObject *parent = nullptr);
    ~DownloadManager() override;

    // How long the saves asked for by transfer notices are gathered into one. Edits and new items are
    // stored at the end of the event-loop turn that made them; stop and quit store at once.
    static constexpr int noticeSaveWindowMs = 1000;

private:
    DownloadQueue m_queue;

public:
    // The queue, in display order, to read and to follow. Only the manager changes it: new items, edits
    // and the transfer clients' notices all come through its commands below.
    const DownloadQueue &downloadInfo = m_queue;

    // Every change of an item's shown fields; the queue's own fieldsChanged signal carries the same.
    EventChannel<DownloadTableViewUpdateData> downloadUpdateSubject;
    EventChannel<bool> isDownloadChangedSubject;

    bool isDownloading() const { return m_isDownloading; }
    qint64 currentFileIndex() const { return m_currentFileIndex; }
    const QString &defaultBaseDownloadPath() const { return m_defaultBaseDownloadPath; }
    bool useGridDownload() const { return m_useGridDownload; }
    // True for the item whose address is being looked up or that a transfer client fetches: it is
    // protected by its number, whatever its status says.
    bool holdsItem(qint64 fileIndex) const { return m_isDownloading && fileIndex == m_currentFileIndex; }

    // Change a setting and store it, as the settings sheet does.
    void setDefaultBaseDownloadPath(const QString &path);
    void setUseGridDownload(bool on);

    void loadDownloadSettings();
    // Asks for the queue to be stored at the end of this event-loop turn; the requests of one turn
    // cost one save.
    void saveDownloadQueue();
    // Stores the whole queue now (quit, stop, the end of a front-end) and cancels any save asked for.
    void saveDownloadQueueNow();
    bool saveScheduled() const { return m_saveTimer.isActive(); }
    void restoreDownloadQueue();
    // Appends items as restored ones are: nothing is stored and no run starts.
    void restoreItems(const QList<DownloadFileInfo> &items);

    // Starts a run, or goes on with it, at the first pending item.
    void startNextDownload();
    void stopCurrentDownload();

    // The items an order brought, screened and arranged: appended, stored, and an idle manager starts.
    // An order that brought nothing new starts an idle queue that holds items.
    void queueOrderedItems(QList<DownloadFileInfo> items);

    // The queue screen's six edit commands; `selectedRows` are its selected rows, only the lowest counts.
    // A command that changed the queue stores it. The item the manager holds is never deleted.
    QueueEdit deleteSelected(const QList<qsizetype> &selectedRows);
    QueueEdit deleteCompleted();
    QueueEdit moveToTop(const QList<qsizetype> &selectedRows);
    QueueEdit moveToBottom(const QList<qsizetype> &selectedRows);
    QueueEdit moveUp(const QList<qsizetype> &selectedRows);
    QueueEdit moveDown(const QList<qsizetype> &selectedRows);

    // The rows among `rows` that retryItems would send back: retryable, and not the current item.
    QList<qsizetype> retryableRows(const QList<qsizetype> &rows) const;
    // Those items wait again with no failures counted, are stored, and an idle queue starts.
    QueueEdit retryItems(const QList<qsizetype> &rows);
    // Removes the items at `rows` from the queue together with their saved files. Only a regular
    // file at the exact save path goes (never a link's target or a folder), and the side files of the
    // fast-download client; a file that cannot go is named on the console, its item goes anyway.
    // A running item among them is stopped first and the run goes on with the rest.
    QueueEdit deleteItemsAndFiles(const QList<qsizetype> &rows);
    // Fetches this item now: the item being fetched stops (its partial file stays, to be resumed) and
    // waits again, and a run starts if none is going. A failed or set-aside item waits again with no
    // failures counted. False, changing nothing, for a complete item, the current one, or none.
    bool fetchNow(qint64 fileIndex);
    // These items are cancelled and stored so: a run skips them, and the current one among them stops
    // and the run goes on with the next. Complete items stay complete. retryItems brings them back.
    void setAside(const QList<qint64> &fileIndexes);

    transfer::DownloadHttpClient &httpDownClient() { return *m_httpDownClient; }
    // The client for fast download; until one is installed, such items go to the HTTP client.
    void setGridDownClient(transfer::DownloadTransferClient *client) { m_gridDownClient = client; }
    void setCompletionAlert(CompletionAlert *alert) { m_completionAlert = alert; }

    // Index of the first item with this fileIndex, or -1.
    qsizetype indexOfFile(qint64 fileIndex) const { return m_queue.indexOfFile(fileIndex); }

    // Counts a failed attempt of `item`: past maxRetriedFailures it fails for good, otherwise it waits
    // to be tried again; `reason` is kept for the user.
    static void countFailure(DownloadFileInfo &item, const QString &reason);

    void onDownloadStarted(qint64 fileIdx) override;
    void onDownloadSizeChanged(qint64 fileIdx, qint64 size) override;
    void onDownloadProgress(qint64 fileIdx, qint64 currentSize, double speed) override;
    void onDownloadCompleted(qint64 fileIdx) override;
    void onDownloadFailed(qint64 fileIdx, const QString &reason) override;

private:
    void setDownloading(bool downloading);
    // The one place a run starts or goes on: fetches the item at `row`, or ends the run when it is -1.
    void fetchRow(qsizetype row);
    // Ends the lookup or transfer of the current item without ending the run; the item keeps its status.
    void releaseCurrentItem();
    QueueEdit edited(const QueueEdit &edit);
    // A failure of the item, counted, shown and stored.
    void failItem(DownloadFileInfo &item, const QString &reason);
    void onDownloadInfoAnswer(quint64 lookupSerial, qint64 fileIdx,
                              const protocol::DownloadInfoResult &result);
    transfer::DownloadTransferClient &chooseClient(const DownloadFileInfo &item, const QString &address);
    void publish(qint64 fileIdx, QList<DownloadTableViewColumns> columns);
    // A save asked for by a transfer notice: gathered over noticeSaveWindowMs.
    void saveAfterNotice();

    protocol::ServiceClient *m_service;
    SettingsStore *m_settings;
    QueuePersistence *m_persistence;
    CompletionAlert *m_completionAlert;
    std::unique_ptr<transfer::DownloadHttpClient> m_httpDownClient;
    transfer::DownloadTransferClient *m_gridDownClient = nullptr;
    QString m_defaultBaseDownloadPath;
    bool m_useGridDownload = true;
    bool m_isDownloading = false;
    qint64 m_currentFileIndex = -1;
    // Serial of the one address lookup whose answer may start a transfer; 0 when none is outstanding.
    quint64 m_pendingLookup = 0;
    quint64 m_lookupSerial = 0;
    QTimer m_saveTimer;
};

} // namespace engine
