#include "engine/DownloadFileInfo.h"

#include "protocol/StrictJson.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QLocale>

#include <cmath>

std::optional<DownloadStatus> downloadStatusFromRaw(qint64 raw) {
    if (raw < 0 || raw > 7)
        return std::nullopt;
    return static_cast<DownloadStatus>(raw);
}

bool isPending(DownloadStatus status) {
    switch (status) {
    case DownloadStatus::ITEM_STATE_CANCEL:
    case DownloadStatus::ITEM_STATE_ERROR:
    case DownloadStatus::ITEM_STATE_COMPLETE:
        return false;
    default:
        return true;
    }
}

QString statusLabel(DownloadStatus status) {
    switch (status) {
    case DownloadStatus::ITEM_STATE_WAIT:
        return QStringLiteral("대기중");
    case DownloadStatus::ITEM_STATE_TRANS:
        return QStringLiteral("전송중");
    case DownloadStatus::ITEM_STATE_STOP:
        return QStringLiteral("중지");
    case DownloadStatus::ITEM_STATE_CANCEL:
        return QStringLiteral("취소");
    case DownloadStatus::ITEM_STATE_ERROR:
    case DownloadStatus::ITEM_STATE_DEFER:
        return QStringLiteral("에러");
    case DownloadStatus::ITEM_STATE_COMPLETE:
        return QStringLiteral("완료");
    case DownloadStatus::ITEM_STATE_CONNECT:
        return QStringLiteral("연결중");
    }
    return {};
}

QJsonObject DownloadFileInfo::toJson() const {
    return QJsonObject{
        {QStringLiteral("fileName"), fileName},
        {QStringLiteral("fileDir"), fileDir},
        {QStringLiteral("serverFileName"), serverFileName},
        {QStringLiteral("localSavePath"), localSavePath},
        {QStringLiteral("size"), size},
        {QStringLiteral("currentSize"), currentSize},
        {QStringLiteral("bbsIndex"), bbsIndex},
        {QStringLiteral("fileIndex"), fileIndex},
        {QStringLiteral("userID"), userID},
        {QStringLiteral("userPW"), userPW},
        {QStringLiteral("speed"), speed},
        {QStringLiteral("status"), static_cast<int>(status)},
        {QStringLiteral("reDownCount"), reDownCount},
    };
}

namespace {

using strictjson::readInteger;

bool readText(const QJsonObject &object, const char *key, QString &out) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isString())
        return false;
    out = value.toString();
    return true;
}

bool readNumber(const QJsonObject &object, const char *key, double &out) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isDouble())
        return false;
    out = value.toDouble();
    return true;
}

} // namespace

std::optional<DownloadFileInfo> DownloadFileInfo::fromJson(const QJsonObject &object) {
    DownloadFileInfo item;
    qint64 rawStatus = -1;
    if (!readText(object, "fileName", item.fileName) || !readText(object, "fileDir", item.fileDir) ||
        !readText(object, "serverFileName", item.serverFileName) ||
        !readText(object, "localSavePath", item.localSavePath) || !readInteger(object, "size", item.size) ||
        !readInteger(object, "currentSize", item.currentSize) || !readInteger(object, "bbsIndex", item.bbsIndex) ||
        !readInteger(object, "fileIndex", item.fileIndex) || !readText(object, "userID", item.userID) ||
        !readText(object, "userPW", item.userPW) || !readNumber(object, "speed", item.speed) ||
        !readInteger(object, "status", rawStatus) || !readInteger(object, "reDownCount", item.reDownCount))
        return std::nullopt;
    const auto status = downloadStatusFromRaw(rawStatus);
    if (!status)
        return std::nullopt;
    item.status = *status;
    return item;
}

namespace {

// The queue is saved after nearly every change and may hold thousands of items, so it is written
// straight into one buffer instead of through a JSON tree.
void appendJsonString(QByteArray &out, const QString &text) {
    const QByteArray utf8 = text.toUtf8();
    out.append('"');
    // Runs that need no escape are copied whole.
    qsizetype runStart = 0;
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        const auto u = static_cast<unsigned char>(utf8[i]);
        if (u >= 0x20 && u != '"' && u != '\\')
            continue;
        out.append(utf8.constData() + runStart, i - runStart);
        if (u == '"' || u == '\\') {
            out.append('\\');
            out.append(static_cast<char>(u));
        } else {
            static constexpr char hex[] = "0123456789abcdef";
            const char escape[] = {'\\', 'u', '0', '0', hex[u >> 4], hex[u & 15]};
            out.append(escape, sizeof escape);
        }
        runStart = i + 1;
    }
    out.append(utf8.constData() + runStart, utf8.size() - runStart);
    out.append('"');
}

// One "key":value member, with the comma before it unless it opens the object.
void appendKey(QByteArray &out, const char *key) {
    if (out.back() != '{')
        out.append(',');
    out.append('"');
    out.append(key);
    out.append("\":");
}

void appendText(QByteArray &out, const char *key, const QString &value) {
    appendKey(out, key);
    appendJsonString(out, value);
}

void appendNumber(QByteArray &out, const char *key, qint64 value) {
    appendKey(out, key);
    out.append(QByteArray::number(value));
}

} // namespace

void appendDownloadItemJson(QByteArray &out, const DownloadFileInfo &item) {
    out.append('{');
    appendText(out, "fileName", item.fileName);
    appendText(out, "fileDir", item.fileDir);
    appendText(out, "serverFileName", item.serverFileName);
    appendText(out, "localSavePath", item.localSavePath);
    appendNumber(out, "size", item.size);
    appendNumber(out, "currentSize", item.currentSize);
    appendNumber(out, "bbsIndex", item.bbsIndex);
    appendNumber(out, "fileIndex", item.fileIndex);
    appendText(out, "userID", item.userID);
    appendText(out, "userPW", item.userPW);
    appendKey(out, "speed");
    // JSON has no infinities or NaN; a speed is never either, but a stored queue must stay readable.
    out.append(std::isfinite(item.speed) ? QByteArray::number(item.speed, 'g', QLocale::FloatingPointShortest)
                                         : QByteArray("0"));
    appendNumber(out, "status", static_cast<int>(item.status));
    appendNumber(out, "reDownCount", item.reDownCount);
    out.append('}');
}

QByteArray encodeDownloadList(const QList<DownloadFileInfo> &items) {
    QByteArray out;
    out.reserve(items.size() * 640 + 2);
    out.append('[');
    for (const DownloadFileInfo &item : items) {
        if (out.size() > 1)
            out.append(',');
        appendDownloadItemJson(out, item);
    }
    out.append(']');
    return out;
}

std::optional<QList<DownloadFileInfo>> decodeDownloadList(const QByteArray &json) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    const QJsonArray array = document.array();
    QList<DownloadFileInfo> items;
    items.reserve(array.size());
    for (const QJsonValue &value : array) {
        if (!value.isObject())
            return std::nullopt;
        auto item = DownloadFileInfo::fromJson(value.toObject());
        if (!item)
            return std::nullopt;
        items.append(std::move(*item));
    }
    return items;
}
