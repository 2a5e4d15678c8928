#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace protocol {

// The page and the service write names, folders, download addresses and the bridge body as
// percent-encoded text in the Korean code page 949. This is the one decoder for that convention.
inline constexpr const char *serviceTextEncoding = "CP949";

// "%XY" (hex digits in either case) becomes the byte XY; every other character becomes its CP949
// bytes, or "?" when it has none; line terminators (LF, VT, FF, CR, NEL, LS, PS) are dropped.
// Never fails.
QByteArray percentDecode(const QString &text);

// Strict CP949 reading: nothing on any invalid or truncated sequence.
std::optional<QString> decodeServiceBytes(const QByteArray &bytes);

// percentDecode followed by decodeServiceBytes.
std::optional<QString> decodeServiceText(const QString &text);

// Text to CP949 bytes; nothing when a character has no CP949 form.
std::optional<QByteArray> encodeServiceText(const QString &text);

// Size of the file at the path; nothing when it cannot be queried.
std::optional<qint64> fileSizeAtPath(const QString &path);

// Signed 64-bit decimal (readDecimal with a sign allowed) of a text: an optional "+" or "-", then
// decimal digits, nothing else; nothing when out of range.
std::optional<qint64> parseDecimalInt64(const QString &text);

} // namespace protocol
