#pragma once

#include "engine/DownloadFileInfo.h"
#include "protocol/FileInfoLookup.h"
#include "protocol/PageOrder.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

namespace protocol {
class ServiceClient;
struct FileInfoResult;
} // namespace protocol

namespace engine {

class DownloadManager;

// Turns a page order into queue items: screens out files already queued, asks the service to describe
// the rest, builds one item per described file (subtitles ahead of their videos), appends them, saves
// the queue and starts an idle manager. Each file is queued once, and no two items share a save path.
// It takes every order published on the manager's add channel. Answers that arrive after the intake
// is gone are dropped.
class OrderIntake : public QObject {
    Q_OBJECT
public:
    // Described files built per event-loop turn, so that a very large order never holds up the loop.
    static constexpr qsizetype buildSliceSize = 2000;

    OrderIntake(DownloadManager &manager, protocol::ServiceClient &service, QObject *parent = nullptr);

    void intakeOrder(const QString &orderText);

    // File-information lookups sent whose answers are not yet queued.
    int outstandingLookups() const { return m_outstandingLookups; }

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
    void onFileInfoAnswer(const std::shared_ptr<OrderedFiles> &order, const protocol::FileInfoResult &result);
    void buildSlice(const std::shared_ptr<Answer> &answer);
    void queueBuiltItems(QList<DownloadFileInfo> items, const QString &basePath);
    void finishLookup();

    DownloadManager &m_manager;
    protocol::ServiceClient &m_service;
    int m_outstandingLookups = 0;
};

// True when `relativePath` (folder + name) stays under the base directory: no empty text, no empty,
// "." or ".." component, no NUL or other control character, no component over NAME_MAX bytes and
// not PATH_MAX bytes in all.
bool isSafeRelativePath(const QString &relativePath);

} // namespace engine
