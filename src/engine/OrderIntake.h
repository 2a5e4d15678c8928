#pragma once

#include "engine/DownloadFileInfo.h"
#include "engine/EventChannel.h"
#include "protocol/FileInfoLookup.h"
#include "protocol/PageOrder.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <memory>

namespace protocol {
class ServiceClient;
struct FileInfoResult;
} // namespace protocol

namespace engine {

class DownloadManager;

// The door of the page's orders, which the web and command-line fronts call: takes the page's script
// messages, and turns each download order into queue items: screens out files already queued, asks the
// service to describe the rest, builds one item per described file (subtitles ahead of their videos)
// and hands them to the manager, which queues, stores and starts them. Each file is queued once, and no
// two items share a save path. Answers that arrive after the intake is gone are dropped.
class OrderIntake : public QObject {
    Q_OBJECT
public:
    // Described files looked up on disk per event-loop turn, so that a very large order never holds up
    // the loop.
    static constexpr qsizetype settleSliceSize = 2000;

    OrderIntake(DownloadManager &manager, protocol::ServiceClient &service, QObject *parent = nullptr);

    // A script message of the page: a download order is taken in; anything else is ignored.
    void takePageMessage(const QString &name, const QVariant &body);
    // Publishes the order text on downloadItemAddSubject, then takes the order in.
    void intakeOrder(const QString &orderText);

    // The decoded text of each order handed over, before it is taken in.
    EventChannel<QString> downloadItemAddSubject;

    // File-information lookups sent whose answers are not yet queued.
    int outstandingLookups() const { return m_outstandingLookups; }
    // Orders whose new files were not queued: their lookup failed (nothing listened, the service
    // refused, the answer was bad), or the service described none of them as a file to queue. Each
    // was named with its reason on the console.
    int failedOrders() const { return m_failedOrders; }

    // Builds the item for one described file, or nothing when the entry must be skipped (a name, folder
    // or size that does not decode, or a path that would leave the base), or when the order has no file
    // with the entry's `fileno` text.
    static std::optional<DownloadFileInfo> buildItem(const protocol::ResFileInfoDetail &entry,
                                                     const protocol::FireDownloadData &order,
                                                     const QString &basePath);
    // Moves each subtitle ahead of the first video with the same base name.
    static void arrangeSubtitles(QList<DownloadFileInfo> &items);

Q_SIGNALS:
    void lookupFinished();

private:
    struct OrderedFiles;
    struct Answer;
    void takeDescribedFile(Answer &answer, const protocol::ResFileInfoDetail &entry);
    void onFileInfoAnswer(const std::shared_ptr<Answer> &answer, const protocol::FileInfoResult &result);
    void settleSlice(const std::shared_ptr<Answer> &answer);
    void queueBuiltItems(QList<DownloadFileInfo> items, const QString &basePath);
    void orderFailed(const QString &reason);
    void finishLookup();

    DownloadManager &m_manager;
    protocol::ServiceClient &m_service;
    int m_outstandingLookups = 0;
    int m_failedOrders = 0;
};

// True when `relativePath` (folder + name) stays under the base directory: no empty text, no empty,
// "." or ".." component, no NUL or other control character, no component over NAME_MAX bytes and
// not PATH_MAX bytes in all.
bool isSafeRelativePath(const QString &relativePath);

} // namespace engine
