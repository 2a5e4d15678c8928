/*
 * Converts download queue items to and from JSON, through QJsonObject for single objects and
 * through a direct byte writer and reader for lists. Both routes carry the same thirteen fields
 * and must change together. Encoding writes into space sized by a worst-case bound, then trims it.
 * Decoding collects pieces in a pending buffer, from which a step machine takes one bracket, comma
 * or whole item at a time; an incomplete item stays there and is read again from its start when
 * more bytes come. Pieces are added in order, then finish is called once.
 */
#include "engine/DownloadFileInfo.h"

#include "protocol/StrictJson.h"
#include "protocol/common/Decimal.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QLocale>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace engine {

namespace strictjson = protocol::strictjson;

// failureReason is left out, so two items that differ only in it are equal. Speed is compared
// exactly, without a tolerance.
bool DownloadFileInfo::operator==(const DownloadFileInfo &other) const {
    return fileName == other.fileName && fileDir == other.fileDir && serverFileName == other.serverFileName &&
           localSavePath == other.localSavePath && size == other.size && currentSize == other.currentSize &&
           bbsIndex == other.bbsIndex && fileIndex == other.fileIndex && userID == other.userID &&
           userPW == other.userPW && speed == other.speed && status == other.status &&
           reDownCount == other.reDownCount;
}

std::optional<DownloadStatus> downloadStatusFromRaw(qint64 raw) {
    // The range is checked on the 64-bit value, before the cast narrows it: 4294967296 would
    // otherwise become 0, a valid status. The upper bound has to follow the enum when a status is
    // added.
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
    // Stopped and deferred items count as pending too, and so will a new status that is not listed
    // above.
    default:
        return true;
    }
}

// The keys are those fromJson and the list reader look for, spelled the same. The status is stored
// as its number, so the enum values are part of the stored format and cannot be renumbered.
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

using protocol::DecimalSign;
using protocol::readDecimal;
using strictjson::readInteger;

// A missing key gives an undefined value, which is no string, so absence and a wrong kind fail
// alike. `out` changes only on success.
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
    // Starts outside the valid range, so it can never pass for a status that was read.
    qint64 rawStatus = -1;
    // The chain stops at the first field that fails. The half-filled item is then dropped, so no
    // caller sees it.
    if (!readText(object, "fileName", item.fileName) || !readText(object, "fileDir", item.fileDir) ||
        !readText(object, "serverFileName", item.serverFileName) ||
        !readText(object, "localSavePath", item.localSavePath) || !readInteger(object, "size", item.size) ||
        !readInteger(object, "currentSize", item.currentSize) ||
        !readInteger(object, "bbsIndex", item.bbsIndex) ||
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

// The queue is saved after nearly every change and may hold 100,000 items, so an item is written
// straight into one buffer, UTF-16 to escaped UTF-8 in one pass, instead of through a JSON tree or a
// UTF-8 copy of each text. The bytes are those of QString::toUtf8 (an unpaired surrogate becomes
// '?') with '"', '\' and control characters escaped.

// The most bytes an item's JSON can take: six for each UTF-16 unit (a \u00XX escape), the quotes, and
// the keys and numbers.
qsizetype itemJsonBound(const DownloadFileInfo &item) {
    // Six bytes a unit also covers the other cases: a unit outside ASCII takes at most three
    // bytes, and a surrogate pair takes four for its two units. The 512 is ample for the rest:
    // keys and punctuation come to 161 bytes, the quotes of six texts to 12, and a 64-bit number
    // to at most 20. Texts of 10 units in all give 572. A new field has to be counted here,
    // because the writers below do not check for room.
    return 6 * (item.fileName.size() + item.fileDir.size() + item.serverFileName.size() +
                item.localSavePath.size() + item.userID.size() + item.userPW.size()) +
           512;
}

// Writes the quoted text at `o` and returns the position after the closing quote, so that calls
// can be chained. The caller guarantees the room.
char *writeJsonString(char *o, const QString &text) {
    *o++ = '"';
    const auto *units = reinterpret_cast<const char16_t *>(text.utf16());
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t c = units[i];
        if (c < 0x80) {
            // Everything from 0x20 up except the quote and the backslash goes out as it is,
            // including 0x7F.
            if (c >= 0x20 && c != '"' && c != '\\') {
                *o++ = char(c);
            } else if (c == '"' || c == '\\') {
                *o++ = '\\';
                *o++ = char(c);
            } else {
                static constexpr char hex[] = "0123456789abcdef";
                const char escape[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
                std::memcpy(o, escape, sizeof escape);
                o += sizeof escape;
            }
        } else if (c < 0x800) {
            *o++ = char(0xC0 | (c >> 6));
            *o++ = char(0x80 | (c & 0x3F));
        } else if (!QChar::isSurrogate(c)) {
            *o++ = char(0xE0 | (c >> 12));
            *o++ = char(0x80 | ((c >> 6) & 0x3F));
            *o++ = char(0x80 | (c & 0x3F));
        } else if (QChar::isHighSurrogate(c) && i + 1 < size && QChar::isLowSurrogate(units[i + 1])) {
            // Takes the low half as well, so the loop does not meet it again as an unpaired one.
            // The pair D83D DE00 becomes U+1F600 and goes out as F0 9F 98 80.
            const char32_t u = QChar::surrogateToUcs4(c, units[++i]);
            *o++ = char(0xF0 | (u >> 18));
            *o++ = char(0x80 | ((u >> 12) & 0x3F));
            *o++ = char(0x80 | ((u >> 6) & 0x3F));
            *o++ = char(0x80 | (u & 0x3F));
        } else {
            *o++ = '?';
        }
    }
    *o++ = '"';
    return o;
}

// N counts the literal's terminating zero, which is not copied.
template <std::size_t N> char *writeLiteral(char *o, const char (&text)[N]) {
    std::memcpy(o, text, N - 1);
    return o + N - 1;
}

char *writeInteger(char *o, qint64 value) {
    // The longest value, -9223372036854775808, has 20 characters, so 24 bytes suffice and to_chars
    // cannot fail for lack of room.
    return std::to_chars(o, o + 24, value).ptr;
}

// Writes the item's JSON object at `o`, which has room for itemJsonBound(item) bytes; gives its end.
char *writeItemJson(char *o, const DownloadFileInfo &item) {
    // In each line the inner call writes the key and returns where the value begins. The commas
    // are part of the literals, so the first key has none and the order of the lines matters.
    o = writeJsonString(writeLiteral(o, "{\"fileName\":"), item.fileName);
    o = writeJsonString(writeLiteral(o, ",\"fileDir\":"), item.fileDir);
    o = writeJsonString(writeLiteral(o, ",\"serverFileName\":"), item.serverFileName);
    o = writeJsonString(writeLiteral(o, ",\"localSavePath\":"), item.localSavePath);
    o = writeInteger(writeLiteral(o, ",\"size\":"), item.size);
    o = writeInteger(writeLiteral(o, ",\"currentSize\":"), item.currentSize);
    o = writeInteger(writeLiteral(o, ",\"bbsIndex\":"), item.bbsIndex);
    o = writeInteger(writeLiteral(o, ",\"fileIndex\":"), item.fileIndex);
    o = writeJsonString(writeLiteral(o, ",\"userID\":"), item.userID);
    o = writeJsonString(writeLiteral(o, ",\"userPW\":"), item.userPW);
    o = writeLiteral(o, ",\"speed\":");
    // JSON has no infinities or NaN; a speed is never either, but a stored queue must stay readable.
    if (!std::isfinite(item.speed) || item.speed == 0) {
        *o++ = '0';
    } else {
        // The shortest form that reads back as the same double. It may have an exponent with a
        // plus sign, such as 1e+06, which the list reader accepts.
        const QByteArray speed = QByteArray::number(item.speed, 'g', QLocale::FloatingPointShortest);
        std::memcpy(o, speed.constData(), size_t(speed.size()));
        o += speed.size();
    }
    o = writeInteger(writeLiteral(o, ",\"status\":"), static_cast<int>(item.status));
    o = writeInteger(writeLiteral(o, ",\"reDownCount\":"), item.reDownCount);
    *o++ = '}';
    return o;
}

} // namespace

QByteArray downloadItemJson(const DownloadFileInfo &item) {
    // Written at the most length first, then copied once into a text of its own length.
    thread_local std::vector<char> scratch;
    // The buffer never shrinks, so later calls on the same thread allocate only for a larger
    // bound. Since it is kept per thread, calls on different threads do not share it.
    scratch.resize(std::max<std::size_t>(scratch.size(), std::size_t(itemJsonBound(item))));
    return QByteArray(scratch.data(), writeItemJson(scratch.data(), item) - scratch.data());
}

QByteArray encodeDownloadList(const QList<DownloadFileInfo> &items) {
    QByteArray out;
    // Only a first estimate that saves reallocations; the resize in the loop is what guarantees
    // the room.
    out.reserve(items.size() * 640 + 2);
    out.append('[');
    for (const DownloadFileInfo &item : items) {
        // The opening bracket is the only byte before the first item, so a larger size means that
        // an item precedes this one.
        if (out.size() > 1)
            out.append(',');
        const qsizetype at = out.size();
        // Grows to the worst case, writes, then cuts back to the end that was written. `at` is an
        // offset and not a pointer, because resize may move the buffer.
        out.resize(at + itemJsonBound(item));
        out.truncate(writeItemJson(out.data() + at, item) - out.constData());
    }
    out.append(']');
    return out;
}

namespace {

// Reads the stored list straight into items, without a JSON tree: a stored queue may hold 100,000
// items, and a tree of them costs several times their size. It is as strict as the item decoder: the
// whole text must be JSON as Qt's reader takes it, each item must have the thirteen keys with values of
// their kinds, and keys it does not know are skipped (any JSON value). A key given twice counts with its
// last value.
class StoredListReader {
public:
    // The bytes the next calls read.
    void setRange(const char *begin, const char *end) {
        m_p = begin;
        m_end = end;
    }
    const char *position() const { return m_p; }
    bool atEnd() const { return m_p == m_end; }

    bool take(char c) {
        if (m_p < m_end && *m_p == c) {
            ++m_p;
            return true;
        }
        return false;
    }

    void skipSpace() {
        while (m_p < m_end && (*m_p == ' ' || *m_p == '\t' || *m_p == '\n' || *m_p == '\r'))
            ++m_p;
    }

    // Each value is an index into the names in fieldOf and also a bit number in readItem's `seen`,
    // so the order must match that table and FieldCount has to stay last.
    enum Field : unsigned {
        FileName,
        FileDir,
        ServerFileName,
        LocalSavePath,
        Size,
        CurrentSize,
        BbsIndex,
        FileIndex,
        UserId,
        UserPw,
        Speed,
        Status,
        ReDownCount,
        FieldCount
    };

    // The raw bytes of a string without escapes, or nothing when it has escapes (`escaped` set) or is
    // not a string.
    bool readStringBytes(QByteArrayView &raw, bool &escaped) {
        if (!take('"'))
            return false;
        const char *start = m_p;
        escaped = false;
        while (m_p < m_end) {
            const auto c = static_cast<unsigned char>(*m_p);
            if (c == '"') {
                raw = QByteArrayView(start, m_p - start);
                ++m_p;
                return true;
            }
            if (c == '\\') {
                escaped = true;
                // Steps over the escaped byte, so \" does not end the string. It also means that a
                // backslash in `raw` is followed by at least one more byte, which unescape relies
                // on.
                if (++m_p >= m_end)
                    return false;
            }
            ++m_p;
        }
        return false;
    }

    static int hexValue(char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    // Copies the stretches between escapes in one go; `run` marks where the current one starts.
    // For a\nb the backslash is at 1, so "a" is added, then the line feed, `run` becomes 3 and the
    // final step adds "b".
    static std::optional<QString> unescape(QByteArrayView raw) {
        QString out;
        out.reserve(raw.size());
        qsizetype run = 0;
        for (qsizetype i = 0; i < raw.size(); ++i) {
            if (raw[i] != '\\')
                continue;
            out += QString::fromUtf8(raw.data() + run, i - run);
            const char e = raw[++i];
            switch (e) {
            case '"':
                out += QLatin1Char('"');
                break;
            case '\\':
                out += QLatin1Char('\\');
                break;
            case '/':
                out += QLatin1Char('/');
                break;
            case 'b':
                out += QLatin1Char('\b');
                break;
            case 'f':
                out += QLatin1Char('\f');
                break;
            case 'n':
                out += QLatin1Char('\n');
                break;
            case 'r':
                out += QLatin1Char('\r');
                break;
            case 't':
                out += QLatin1Char('\t');
                break;
            case 'u': {
                // `i` is at the u, so the last digit is at i + 4 and must still lie inside the
                // text.
                if (i + 4 >= raw.size())
                    return std::nullopt;
                int unit = 0;
                for (int k = 1; k <= 4; ++k) {
                    const int h = hexValue(raw[i + k]);
                    if (h < 0)
                        return std::nullopt;
                    unit = unit * 16 + h;
                }
                out += QChar(static_cast<char16_t>(unit));
                i += 4;
                break;
            }
            default: {
                // Qt's reader takes an unknown escape as the character itself; so does this one.
                const auto lead = static_cast<unsigned char>(e);
                // The lead byte tells how long the UTF-8 character is, so its bytes are decoded
                // together and not torn apart. E9 starts three bytes, for example. The min below
                // keeps a truncated character within the text.
                const qsizetype length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
                out += QString::fromUtf8(raw.data() + i, std::min(length, raw.size() - i));
                // Leaves `i` on the last byte used, as the loop and `run` both add one.
                i += std::min(length, raw.size() - i) - 1;
                break;
            }
            }
            run = i + 1;
        }
        out += QString::fromUtf8(raw.data() + run, raw.size() - run);
        return out;
    }

    bool readString(QString &out, QHash<QByteArray, QString> *shared = nullptr) {
        QByteArrayView raw;
        bool escaped = false;
        if (!readStringBytes(raw, escaped))
            return false;
        if (escaped) {
            auto text = unescape(raw);
            if (!text)
                return false;
            out = std::move(*text);
            return true;
        }
        // Texts that many items repeat (user, password, folder) share one copy.
        if (shared) {
            // Wraps the bytes without copying them, which is enough for a lookup.
            const QByteArray key = QByteArray::fromRawData(raw.data(), raw.size());
            const auto found = shared->constFind(key);
            if (found != shared->cend()) {
                out = *found;
                return true;
            }
            out = QString::fromUtf8(raw);
            // The stored key is a real copy, because the table outlives the buffer the bytes are
            // in. Escaped texts returned earlier and never enter the table.
            shared->insert(QByteArray(raw.data(), raw.size()), out);
            return true;
        }
        out = QString::fromUtf8(raw);
        return true;
    }

    // A JSON number: its text, and whether it has a fraction or an exponent.
    bool readNumberText(QByteArrayView &text, bool &integral) {
        const char *start = m_p;
        take('-');
        // A leading zero stands alone: of 012 only the 0 is taken, and the caller fails on the 1
        // where it needs a comma or a bracket.
        if (take('0')) {
        } else if (m_p < m_end && *m_p >= '1' && *m_p <= '9') {
            while (m_p < m_end && *m_p >= '0' && *m_p <= '9')
                ++m_p;
        } else {
            return false;
        }
        integral = true;
        if (take('.')) {
            integral = false;
            // Qt's reader takes "1." as a number; so does this one.
            while (m_p < m_end && *m_p >= '0' && *m_p <= '9')
                ++m_p;
        }
        if (m_p < m_end && (*m_p == 'e' || *m_p == 'E')) {
            integral = false;
            ++m_p;
            if (!take('+'))
                take('-');
            if (!(m_p < m_end && *m_p >= '0' && *m_p <= '9'))
                return false;
            while (m_p < m_end && *m_p >= '0' && *m_p <= '9')
                ++m_p;
        }
        text = QByteArrayView(start, m_p - start);
        return true;
    }

    static double toDouble(QByteArrayView text) {
        double value = 0;
        std::from_chars(text.data(), text.data() + text.size(), value);
        return value;
    }

    // A number with an integral value that fits 64 bits, as the item decoder takes it.
    bool readInteger(qint64 &out) {
        QByteArrayView text;
        bool integral = false;
        if (!readNumberText(text, integral))
            return false;
        // Plain digits skip the double, which would round large values: 9007199254740993 has no
        // exact double.
        if (integral) {
            const auto value =
                readDecimal(std::string_view(text.data(), size_t(text.size())), DecimalSign::Allowed);
            if (value)
                out = *value;
            return value.has_value();
        }
        const double value = toDouble(text);
        // The upper bound is exclusive because 2^63 is a double but does not fit qint64. The range
        // has to be checked before the cast, which is undefined outside it. So 1.5e1 gives 15,
        // while 1.5 and 1e19 are refused.
        if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0) || std::trunc(value) != value)
            return false;
        out = static_cast<qint64>(value);
        return true;
    }

    bool readDouble(double &out) {
        QByteArrayView text;
        bool integral = false;
        if (!readNumberText(text, integral))
            return false;
        out = toDouble(text);
        return true;
    }

    bool takeWord(const char *word) {
        const qsizetype n = static_cast<qsizetype>(std::strlen(word));
        // The length is compared first, so memcmp does not read past the range.
        if (m_end - m_p < n || std::memcmp(m_p, word, static_cast<size_t>(n)) != 0)
            return false;
        m_p += n;
        return true;
    }

    // Any JSON value, for keys that are not the item's.
    bool skipValue(int depth = 0) {
        // The limit bounds the recursion, so deeply nested input fails here and does not exhaust
        // the stack.
        if (depth > 64 || m_p >= m_end)
            return false;
        switch (*m_p) {
        case '"': {
            QByteArrayView raw;
            bool escaped = false;
            return readStringBytes(raw, escaped) && (!escaped || unescape(raw));
        }
        case '{':
        case '[': {
            const char close = *m_p == '{' ? '}' : ']';
            const bool object = close == '}';
            ++m_p;
            skipSpace();
            if (take(close))
                return true;
            // A comma must be followed by another member. In [1,] the next skipValue meets the
            // bracket, finds no number and fails.
            do {
                skipSpace();
                if (object) {
                    QString key;
                    if (!readString(key))
                        return false;
                    skipSpace();
                    if (!take(':'))
                        return false;
                    skipSpace();
                }
                if (!skipValue(depth + 1))
                    return false;
                skipSpace();
            } while (take(','));
            return take(close);
        }
        case 't':
            return takeWord("true");
        case 'f':
            return takeWord("false");
        case 'n':
            return takeWord("null");
        default: {
            double ignored = 0;
            return readDouble(ignored);
        }
        }
    }

    static int fieldOf(QByteArrayView key) {
        static const char *const names[FieldCount] = {
            "fileName",  "fileDir", "serverFileName", "localSavePath", "size",   "currentSize", "bbsIndex",
            "fileIndex", "userID",  "userPW",         "speed",         "status", "reDownCount"};
        for (int f = 0; f < static_cast<int>(FieldCount); ++f) {
            if (key == QByteArrayView(names[f]))
                return f;
        }
        return -1;
    }

    // One whole item. A text cut short inside an item fails, as nothing before its closing brace makes
    // an item.
    bool readItem(DownloadFileInfo &item) {
        if (!take('{'))
            return false;
        // One bit for each field read. Repeating a key sets the same bit again, while the later
        // value overwrites the earlier one.
        unsigned seen = 0;
        qint64 rawStatus = -1;
        skipSpace();
        if (!take('}')) {
            do {
                skipSpace();
                QByteArrayView key;
                bool escaped = false;
                if (!readStringBytes(key, escaped))
                    return false;
                skipSpace();
                if (!take(':'))
                    return false;
                skipSpace();
                const int field = escaped ? fieldOfEscaped(key) : fieldOf(key);
                if (field == -2)
                    return false;
                bool ok = true;
                switch (field) {
                case FileName:
                    ok = readString(item.fileName);
                    break;
                case FileDir:
                    ok = readString(item.fileDir, &m_shared);
                    break;
                case ServerFileName:
                    ok = readString(item.serverFileName);
                    break;
                case LocalSavePath:
                    ok = readString(item.localSavePath);
                    break;
                case Size:
                    ok = readInteger(item.size);
                    break;
                case CurrentSize:
                    ok = readInteger(item.currentSize);
                    break;
                case BbsIndex:
                    ok = readInteger(item.bbsIndex);
                    break;
                case FileIndex:
                    ok = readInteger(item.fileIndex);
                    break;
                case UserId:
                    ok = readString(item.userID, &m_shared);
                    break;
                case UserPw:
                    ok = readString(item.userPW, &m_shared);
                    break;
                case Speed:
                    ok = readDouble(item.speed);
                    break;
                case Status:
                    ok = readInteger(rawStatus);
                    break;
                case ReDownCount:
                    ok = readInteger(item.reDownCount);
                    break;
                default:
                    ok = skipValue();
                    break;
                }
                if (!ok)
                    return false;
                // Unknown keys have no bit, and shifting by a negative count would be undefined.
                if (field >= 0)
                    seen |= 1u << field;
                skipSpace();
            } while (take(','));
            if (!take('}'))
                return false;
        }
        // With thirteen fields the full mask is 8191, so one missing key fails the item. This also
        // refuses {}, which skips the loop above.
        if (seen != (1u << FieldCount) - 1)
            return false;
        const auto status = downloadStatusFromRaw(rawStatus);
        if (!status)
            return false;
        item.status = *status;
        return true;
    }

    static int fieldOfEscaped(QByteArrayView raw) {
        const auto key = unescape(raw);
        return key ? fieldOf(key->toUtf8()) : -2;
    }

    const char *m_p = nullptr;
    const char *m_end = nullptr;
    QHash<QByteArray, QString> m_shared;
};

} // namespace

struct DownloadListDecoder::State {
    // AfterOpen and Item differ in one point: a closing bracket may follow the opening one but not
    // a comma, so [] is a list and a trailing comma is not. A list of two items passes through
    // AfterOpen, AfterItem, Item, AfterItem and AfterList.
    enum Step { BeforeList, AfterOpen, Item, AfterItem, AfterList, Failed } step = BeforeList;
    StoredListReader reader;
    QByteArray pending; // the bytes not yet read
    QList<DownloadFileInfo> items;

    // Reads what the pending bytes hold. Short of the end, an item that does not read may be cut short
    // and waits for more bytes; at the end it fails the list.
    void readPending(bool last) {
        const char *begin = pending.constData();
        // Set anew on each call, because appending to or trimming `pending` may move its bytes.
        reader.setRange(begin, begin + pending.size());
        const char *consumed = begin;
        while (step != Failed) {
            reader.skipSpace();
            if (reader.atEnd())
                break;
            if (step == BeforeList) {
                step = reader.take('[') ? AfterOpen : Failed;
            } else if (step == AfterOpen && reader.take(']')) {
                step = AfterList;
            } else if (step == AfterOpen || step == Item) {
                // A fresh item for each attempt, so nothing remains of one that was cut short.
                DownloadFileInfo item;
                if (!reader.readItem(item)) {
                    if (last)
                        step = Failed;
                    break;
                }
                items.append(std::move(item));
                step = AfterItem;
            } else if (step == AfterItem) {
                step = reader.take(',') ? Item : reader.take(']') ? AfterList : Failed;
            } else {
                step = Failed; // anything but space after the list
            }
            // Reached only after a whole token. After a break it still marks the end of the last
            // one, so the bytes of an unfinished item stay pending.
            consumed = reader.position();
        }
        // Every cut falls just after an ASCII byte, so the pieces are UTF-8 exactly when the whole is.
        const qsizetype used = last ? pending.size() : consumed - begin;
        // The reader works on bytes and does not check the encoding itself, so malformed UTF-8 in
        // a text or a key is caught here. At the end the whole rest is checked, trailing space
        // included.
        if (step != Failed && !QByteArrayView(begin, used).isValidUtf8())
            step = Failed;
        pending.remove(0, used);
    }
};

DownloadListDecoder::DownloadListDecoder() : d(std::make_unique<State>()) {}

// Defined here, where State is complete, as the unique_ptr needs that to delete it.
DownloadListDecoder::~DownloadListDecoder() = default;

bool DownloadListDecoder::add(QByteArrayView piece) {
    // A failure is final: later pieces are neither stored nor read.
    if (d->step == State::Failed)
        return false;
    d->pending.append(piece.data(), piece.size());
    d->readPending(false);
    return d->step != State::Failed;
}

std::optional<QList<DownloadFileInfo>> DownloadListDecoder::finish() {
    if (d->step != State::Failed)
        d->readPending(true);
    // Covers texts that merely stop early, such as an empty one or a list without its closing
    // bracket, which end in another step without having failed.
    if (d->step != State::AfterList)
        return std::nullopt;
    // The items are moved out, so only one call gets them.
    return std::move(d->items);
}

std::optional<QList<DownloadFileInfo>> decodeDownloadList(const QByteArray &json) {
    DownloadListDecoder decoder;
    // The result can be ignored, since finish returns nothing once a piece has failed.
    decoder.add(json);
    return decoder.finish();
}

} // namespace engine
