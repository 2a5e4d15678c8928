#pragma once

#include "engine/DownloadFileInfo.h"
#include "protocol/FileInfoLookup.h"
#include "protocol/PageOrder.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

class DownloadManager;
class ServiceClient;
struct FileInfoResult;

// The screen that shows the queue, as the intake needs it.
class QueueTableSink {
public:
    virtual ~QueueTableSink() = default;
    virtual void rowsInserted(qsizetype first, qsizetype last) = 0;
    virtual void updateTotalProgress() = 0;
};

// Turns a page order into queue items: screens out files already queued, asks the service to describe
// the rest, builds one item per described file (subtitles ahead of their videos), appends them, saves
// the queue and starts an idle manager. Answers that arrive after the intake is gone are dropped.
class OrderIntake : public QObject {
    Q_OBJECT
public:
    OrderIntake(DownloadManager &manager, ServiceClient &service, QueueTableSink *table = nullptr,
                QObject *parent = nullptr);

    void intakeOrder(const QString &orderText);

    // File-information lookups sent and not yet answered.
    int outstandingLookups() const { return m_outstandingLookups; }

    // Builds the item for one described file, or nothing when the entry must be skipped (no matching
    // ordered file, a name, folder or size that does not decode, or a path that would leave the base).
    static std::optional<DownloadFileInfo> buildItem(const ResFileInfoDetail &entry, const FireDownloadData &order,
                                                     const QString &basePath);
    // Moves each subtitle ahead of the first video with the same base name.
    static void arrangeSubtitles(QList<DownloadFileInfo> &items);

Q_SIGNALS:
    void lookupFinished();

private:
    void onFileInfoAnswer(const FireDownloadData &order, const FileInfoResult &result);

    DownloadManager &m_manager;
    ServiceClient &m_service;
    QueueTableSink *m_table;
    int m_outstandingLookups = 0;
};

// True when `relativePath` (folder + name) stays under the base directory: no empty text, no empty,
// "." or ".." component, no NUL or other control character, no component over NAME_MAX bytes and
// not PATH_MAX bytes in all.
bool isSafeRelativePath(const QString &relativePath);
