/*
 * Parses a JSON object and reads typed fields out of it, without converting a value of another
 * type. A caller first gets the object from the bytes and then takes its fields one at a time,
 * stopping at the first reader that reports failure. The string and array readers describe the
 * breach in `why`, which must not be null; the integer reader only returns false.
 */
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QList>
#include <QString>

#include <limits>
#include <optional>

namespace protocol {

// Strict reading of the service's and the page's records: every listed key must be present with the
// listed JSON type, and any breach fails the whole record. `why` receives the first breach.
namespace strictjson {

inline std::optional<QJsonObject> parseObject(const QByteArray &json, QString *why) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError) {
        *why = QStringLiteral("not JSON (%1 at offset %2)").arg(error.errorString()).arg(error.offset);
        return std::nullopt;
    }
    if (!document.isObject()) {
        *why = QStringLiteral("top level is not an object");
        return std::nullopt;
    }
    return document.object();
}

inline bool readString(const QJsonObject &object, const char *key, QString &out, QString *why) {
    const QJsonValue value = object.value(QLatin1String(key));
    // A key set to null is present, so it is reported as having the wrong type and not as missing.
    if (!value.isString()) {
        *why = value.isUndefined() ? QStringLiteral("missing \"%1\"").arg(QLatin1String(key))
                                   : QStringLiteral("\"%1\" is not a string").arg(QLatin1String(key));
        return false;
    }
    out = value.toString();
    return true;
}

inline bool readObjectArray(const QJsonObject &object, const char *key, QList<QJsonObject> &out,
                            QString *why) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isArray()) {
        *why = value.isUndefined() ? QStringLiteral("missing \"%1\"").arg(QLatin1String(key))
                                   : QStringLiteral("\"%1\" is not an array").arg(QLatin1String(key));
        return false;
    }
    const QJsonArray array = value.toArray();
    // From here on the caller's list is overwritten: if entry 1 is not an object, the call fails
    // with entry 0 left in `out`.
    out.clear();
    out.reserve(array.size());
    for (qsizetype i = 0; i < array.size(); ++i) {
        if (!array.at(i).isObject()) {
            *why = QStringLiteral("entry %1 of \"%2\" is not an object").arg(i).arg(QLatin1String(key));
            return false;
        }
        out.append(array.at(i).toObject());
    }
    return true;
}

// A JSON number with an integral value that fits 64 bits.
inline bool readInteger(const QJsonObject &object, const char *key, qint64 &out) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isDouble())
        return false;
    // toInteger returns this default for a number such as 3.5, while 2.0 reads as 2. The lowest
    // 64-bit value cannot be told from the default and is refused as well.
    constexpr qint64 sentinel = std::numeric_limits<qint64>::min();
    const qint64 integer = value.toInteger(sentinel);
    if (integer == sentinel)
        return false;
    out = integer;
    return true;
}

} // namespace strictjson

} // namespace protocol
