#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

class QObject;

namespace protocol {

class ServiceClient;

struct ReqFileInfoDetail {
    QString bbsno;  // canonical decimal text
    QString fileno; // canonical decimal text
};

struct ReqFileInfo {
    QString userid;
    QList<ReqFileInfoDetail> fileinfo;

    // Compact UTF-8 JSON; every value a JSON string.
    QByteArray toJson() const;
};

struct ResFileInfoDetail {
    QString fileno;
    QString real_name; // form-encoded CP949 ("+" for a space)
    QString temp_name;
    QString file_size;   // decimal text
    QString folder_name; // form-encoded CP949
    bool operator==(const ResFileInfoDetail &) const = default;
};

struct ResFileInfo {
    QString code;
    QList<ResFileInfoDetail> fileinfo;

    // Strict: every field required and a JSON string (`fileinfo` an array, which may be empty).
    static std::optional<ResFileInfo> fromJson(const QByteArray &json);
    bool operator==(const ResFileInfo &) const = default;
};

// The two readers behind fromJson. The plain one reads the usual form without a JSON tree and declines
// (nothing) the rest; the tree one decides everything, and so decides what the plain one declines.
// Whatever the plain one takes, the tree one takes with the same fields.
std::optional<ResFileInfo> readPlainFileInfo(QByteArrayView json);
std::optional<ResFileInfo> decodeFileInfoThroughTree(const QByteArray &json);

// Takes each described file as the answer is read; what it does not keep is gone when it returns.
using FileInfoEntrySink = std::function<void(ResFileInfoDetail &&)>;

// Where a lookup's described files go instead of the result's list: `take` gets them one by one as the
// answer is read, so that a large answer is never held as a list beside what is built from it. When the
// answer must be read again through the JSON tree after some were handed over, `restart` comes first and
// they come again from the first. On failure the caller drops what it was handed.
struct FileInfoEntries {
    FileInfoEntrySink take;
    std::function<void()> restart;
};

struct FileInfoResult {
    std::optional<ResFileInfo> value; // empty on failure; its list empty when the entries went elsewhere
    QString error;
};

void lookupFileInfo(ServiceClient &service, const ReqFileInfo &request, QObject *context,
                    std::function<void(const FileInfoResult &)> completion, FileInfoEntries entries = {});

} // namespace protocol
