#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace engine {

enum class DownloadStatus : int {
    ITEM_STATE_WAIT = 0,
    ITEM_STATE_TRANS = 1,
    ITEM_STATE_STOP = 2,
    ITEM_STATE_CANCEL = 3,
    ITEM_STATE_ERROR = 4,
    ITEM_STATE_COMPLETE = 5,
    ITEM_STATE_CONNECT = 6,
    ITEM_STATE_DEFER = 7,
};

// Only the raw values 0 to 7 are statuses.
std::optional<DownloadStatus> downloadStatusFromRaw(qint64 raw);
// Pending items may be chosen for fetching; cancelled, failed-for-good and complete ones are finished.
bool isPending(DownloadStatus status);

enum class DownloadTableViewColumns : int { FileName = 0, Size = 1, ProgressBar = 2, Speed = 3, Status = 4 };
inline constexpr DownloadTableViewColumns allDownloadTableViewColumns[] = {
    DownloadTableViewColumns::FileName, DownloadTableViewColumns::Size, DownloadTableViewColumns::ProgressBar,
    DownloadTableViewColumns::Speed, DownloadTableViewColumns::Status};

// Change notice for one queue row: the item's fileIndex and the columns whose values changed.
struct DownloadTableViewUpdateData {
    qint64 fileIdx = -1;
    QList<DownloadTableViewColumns> updateColumns;
};

// One queued file.
struct DownloadFileInfo {
    QString fileName;
    QString fileDir;
    QString serverFileName;
    QString localSavePath;
    qint64 size = 0;
    qint64 currentSize = 0;
    qint64 bbsIndex = 0;
    qint64 fileIndex = 0;
    QString userID;
    QString userPW;
    double speed = 0;
    DownloadStatus status = DownloadStatus::ITEM_STATE_WAIT;
    qint64 reDownCount = 0;
    // Why the last attempt failed, for the user; kept in memory only, the stored record has no such field.
    QString failureReason;

    // Compares the stored fields.
    bool operator==(const DownloadFileInfo &other) const;

    QJsonObject toJson() const;
    // Strict: all thirteen keys with values of their kinds and a valid status.
    static std::optional<DownloadFileInfo> fromJson(const QJsonObject &object);
};

// The queue as one UTF-8 JSON array, and back; one bad item fails the whole list.
QByteArray encodeDownloadList(const QList<DownloadFileInfo> &items);
// One item's JSON object, as the list holds it.
QByteArray downloadItemJson(const DownloadFileInfo &item);
std::optional<QList<DownloadFileInfo>> decodeDownloadList(const QByteArray &json);

// decodeDownloadList for a text that arrives in pieces of any length: only the bytes of an item not yet
// whole are held, besides the items. finish() gives what decodeDownloadList gives for the whole text.
class DownloadListDecoder {
public:
    DownloadListDecoder();
    ~DownloadListDecoder();
    DownloadListDecoder(const DownloadListDecoder &) = delete;
    DownloadListDecoder &operator=(const DownloadListDecoder &) = delete;

    // False once the text is known to be no valid list.
    bool add(QByteArrayView piece);
    std::optional<QList<DownloadFileInfo>> finish();

private:
    struct State;
    std::unique_ptr<State> d;
};

} // namespace engine
