/*
 * Converts between plain structs and the JSON text exchanged with the download library. Outgoing
 * data is written as strings in compact form. Incoming text must first parse as an object, then
 * each member is checked by type, and one bad member rejects the whole record. Callers therefore
 * get a fully read record or nothing.
 */
#include "transfer/GridRecords.h"

#include "protocol/StrictJson.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

namespace transfer {

namespace strictjson = protocol::strictjson;

namespace {

using strictjson::readInteger;

// Valid JSON whose top level is an array, such as [1], is refused as well as malformed text.
std::optional<QJsonObject> parseObject(const QByteArray &json) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

// Nothing is converted: a number under the key fails, and so does an absent key, with `out` left
// untouched.
bool readString(const QJsonObject &object, const char *key, QString &out) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isString())
        return false;
    out = value.toString();
    return true;
}

// Optional text: absent or null leaves it empty, anything but a string fails.
bool readOptionalString(const QJsonObject &object, const char *key, QString &out) {
    const QJsonValue value = object.value(QLatin1String(key));
    // Leaving `out` alone keeps the struct's empty default, so {"error":0} is a valid start result
    // while {"error":0,"subtitle":5} is not.
    if (value.isUndefined() || value.isNull())
        return true;
    return readString(object, key, out);
}

} // namespace

std::optional<QByteArray> mGridStartDownloadData::toJson() const {
    QJsonObject object{
        {QStringLiteral("site"), site},
        {QStringLiteral("server"), server},
        {QStringLiteral("serverfilename"), serverfilename},
        {QStringLiteral("index"), index},
        {QStringLiteral("hash"), hash},
        {QStringLiteral("filesize"), filesize},
        {QStringLiteral("localfilename"), localfilename},
        {QStringLiteral("user_name"), user_name},
        {QStringLiteral("user_pwd"), user_pwd},
        {QStringLiteral("user_params"), user_params},
    };
    // An empty folder leaves the key out altogether instead of sending an empty string.
    if (!downloadfolder.isEmpty())
        object.insert(QStringLiteral("downloadfolder"), downloadfolder);
    QByteArray json = QJsonDocument(object).toJson(QJsonDocument::Compact);
    if (json.isEmpty())
        return std::nullopt;
    return json;
}

std::optional<mGridDownloadStatusInfo> mGridDownloadStatusInfo::fromJson(const QByteArray &json) {
    const auto object = parseObject(json);
    if (!object)
        return std::nullopt;
    mGridDownloadStatusInfo status;
    // Reading stops at the first member that fails; the members already filled are dropped with
    // the local record.
    if (!readInteger(*object, "state", status.state) || !readString(*object, "index", status.index) ||
        !readInteger(*object, "filesize", status.filesize) || !readInteger(*object, "speed", status.speed) ||
        !readInteger(*object, "current_file_size", status.current_file_size) ||
        !readInteger(*object, "receive_size", status.receive_size))
        return std::nullopt;
    return status;
}

std::optional<mGridDownloadStartResult> mGridDownloadStartResult::fromJson(const QByteArray &json) {
    const auto object = parseObject(json);
    if (!object)
        return std::nullopt;
    mGridDownloadStartResult result;
    // Only `error` must be present. Its value is not judged here, so a record that reports an
    // error still parses.
    if (!readInteger(*object, "error", result.error) ||
        !readOptionalString(*object, "localfile", result.localfile) ||
        !readOptionalString(*object, "subtitle", result.subtitle))
        return std::nullopt;
    return result;
}

} // namespace transfer
