/*
 * Turns percent-encoded CP949 text into QString and back, with UTF-8 as the step between, and adds
 * two small readers for file sizes and decimal numbers. Decoding first makes raw bytes, where a
 * character without a CP949 form becomes "?", and then reads those bytes strictly, so a malformed
 * sequence gives nothing. Encoding goes from UTF-16 through UTF-8 to CP949 and fails on the first
 * character that has no form there. Both directions use one conversion loop over iconv descriptors
 * that each thread keeps for itself.
 */
#include "protocol/ServiceText.h"

#include "protocol/common/Decimal.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <iconv.h>
#include <sys/stat.h>

namespace protocol {

namespace {

// glibc's converter, not Qt's: it is the one that rejects every invalid or truncated CP949 sequence.
// Opening a descriptor costs far more than a short conversion, so each thread keeps one per direction.
class Converter {
public:
    Converter(const char *to, const char *from) : m_cd(iconv_open(to, from)) {}
    ~Converter() {
        if (valid())
            iconv_close(m_cd);
    }
    // A copy would hold the same descriptor, and the two destructors would close it twice.
    Converter(const Converter &) = delete;
    Converter &operator=(const Converter &) = delete;

    bool valid() const { return m_cd != reinterpret_cast<iconv_t>(-1); }

    // Unconvertible stands for iconv's EILSEQ; Invalid covers the rest, such as a sequence cut off
    // at the end of the input or a descriptor that could not be opened.
    enum class Stop { Done, Unconvertible, Invalid };

    // Converts from `*in` onwards, appending to `out`; on a stop `*in` points at the offending input.
    Stop convert(const char **in, size_t *inLeft, QByteArray &out) {
        if (!valid())
            return Stop::Invalid;
        // Puts the descriptor back into its initial state, as it is reused and the previous
        // conversion may have stopped midway.
        iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
        char buffer[4096];
        while (*inLeft > 0) {
            char *inPtr = const_cast<char *>(*in);
            char *outPtr = buffer;
            size_t outLeft = sizeof buffer;
            const size_t result = iconv(m_cd, &inPtr, inLeft, &outPtr, &outLeft);
            // Saved at once, because the append below may allocate and change errno.
            const int error = errno;
            out.append(buffer, outPtr - buffer);
            *in = inPtr;
            if (result != static_cast<size_t>(-1))
                continue;
            // The buffer was full, not the input bad: its bytes are already in `out`, so the next
            // round goes on from `*in` with an empty buffer.
            if (error == E2BIG)
                continue;
            return error == EILSEQ ? Stop::Unconvertible : Stop::Invalid;
        }
        return Stop::Done;
    }

private:
    iconv_t m_cd;
};

// Created on a thread's first call and closed when that thread ends; a descriptor carries
// conversion state, so threads must not share one.
Converter &toServiceBytes() {
    thread_local Converter converter(serviceTextEncoding, "UTF-8");
    return converter;
}

Converter &fromServiceBytes() {
    thread_local Converter converter("UTF-8", serviceTextEncoding);
    return converter;
}

int hexValue(char16_t c) {
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

bool isLineTerminator(char32_t c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// U+AC00, for example, becomes EA B0 80. Callers must filter out surrogates first, since their
// three-byte form is not valid UTF-8.
void appendUtf8(QByteArray &out, char32_t c) {
    if (c < 0x80) {
        out.append(char(c));
    } else if (c < 0x800) {
        out.append(char(0xC0 | (c >> 6)));
        out.append(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.append(char(0xE0 | (c >> 12)));
        out.append(char(0x80 | ((c >> 6) & 0x3F)));
        out.append(char(0x80 | (c & 0x3F)));
    } else {
        out.append(char(0xF0 | (c >> 18)));
        out.append(char(0x80 | ((c >> 12) & 0x3F)));
        out.append(char(0x80 | ((c >> 6) & 0x3F)));
        out.append(char(0x80 | (c & 0x3F)));
    }
}

// Expects the first byte of a character; a continuation byte would be counted as a sequence of
// two.
int utf8SequenceLength(unsigned char lead) {
    if (lead < 0x80)
        return 1;
    if (lead < 0xE0)
        return 2;
    if (lead < 0xF0)
        return 3;
    return 4;
}

// Reads the code point at `i` and advances past it; a lone surrogate comes back as itself.
char32_t nextCodePoint(const QString &text, qsizetype &i) {
    const char16_t high = text.at(i++).unicode();
    // D83D followed by DE00 gives U+1F600 and moves `i` by two; a high surrogate at the end of the
    // text is returned alone.
    if (QChar::isHighSurrogate(high) && i < text.size() && QChar::isLowSurrogate(text.at(i).unicode()))
        return QChar::surrogateToUcs4(high, text.at(i++).unicode());
    return high;
}

bool isSurrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDFFF;
}

// Appends the CP949 form of valid UTF-8 text; characters without one become "?" (or stop the
// conversion when `strict`). Returns false only when a strict conversion met such a character.
bool appendServiceBytes(QByteArray &out, const QByteArray &utf8, bool strict) {
    const char *in = utf8.constData();
    size_t left = size_t(utf8.size());
    while (left > 0) {
        const Converter::Stop stop = toServiceBytes().convert(&in, &left, out);
        if (stop == Converter::Stop::Done)
            break;
        // `out` keeps what was converted before the stop, so a strict caller has to discard it.
        if (strict)
            return false;
        out.append('?');
        // The stop is at the start of a character, so its whole sequence is skipped. For "A",
        // U+1F600, "B" the "?" replaces four bytes and the result is "A?B".
        const size_t skip = std::min<size_t>(left, utf8SequenceLength(static_cast<unsigned char>(*in)));
        in += skip;
        left -= skip;
    }
    return true;
}

} // namespace

QByteArray percentDecode(const QString &text) {
    QByteArray out;
    out.reserve(text.size());
    // Non-ASCII characters are gathered as UTF-8 and converted a run at a time.
    QByteArray pending;
    // Has to run before anything is appended to `out` directly, or the gathered characters would
    // land behind later ones.
    const auto flush = [&] {
        if (!pending.isEmpty()) {
            appendServiceBytes(out, pending, false);
            pending.clear();
        }
    };
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n) {
        const char16_t c = text.at(i).unicode();
        // Both digits must lie inside the text. "%B0%A1" gives the two bytes B0 A1, while "%4" at
        // the end or "%zz" stays as written, starting with a plain "%".
        if (c == u'%' && i + 2 < n) {
            const int high = hexValue(text.at(i + 1).unicode());
            const int low = hexValue(text.at(i + 2).unicode());
            if (high >= 0 && low >= 0) {
                flush();
                out.append(char(high * 16 + low));
                i += 3;
                continue;
            }
        }
        if (c < 0x80) {
            ++i;
            if (isLineTerminator(c))
                continue;
            flush();
            out.append(char(c));
            continue;
        }
        const char32_t codePoint = nextCodePoint(text, i);
        if (isLineTerminator(codePoint))
            continue;
        // A lone surrogate has no UTF-8 form to hand to the converter, so its "?" is written here.
        if (isSurrogate(codePoint)) {
            flush();
            out.append('?');
            continue;
        }
        appendUtf8(pending, codePoint);
    }
    // Without this, a text ending in non-ASCII characters would lose its last run.
    flush();
    return out;
}

std::optional<QString> decodeServiceBytes(const QByteArray &bytes) {
    QByteArray utf8;
    // Two CP949 bytes become at most three in UTF-8, hence the factor of 3/2.
    utf8.reserve(bytes.size() * 3 / 2 + 4);
    const char *in = bytes.constData();
    size_t left = size_t(bytes.size());
    if (fromServiceBytes().convert(&in, &left, utf8) != Converter::Stop::Done)
        return std::nullopt;
    // Sized for the text, not for its UTF-8 bytes: names are kept for every queued file.
    QString text = QString::fromUtf8(utf8);
    text.squeeze();
    return text;
}

std::optional<QString> decodeServiceText(const QString &text) {
    // A "?" put in by the first step reads back as an ordinary character; a lone "%B0" makes the
    // second step return nothing.
    return decodeServiceBytes(percentDecode(text));
}

std::optional<QByteArray> encodeServiceText(const QString &text) {
    QByteArray utf8;
    utf8.reserve(text.size());
    for (qsizetype i = 0; i < text.size();) {
        const char32_t codePoint = nextCodePoint(text, i);
        // Fails here, where percentDecode would write "?".
        if (isSurrogate(codePoint))
            return std::nullopt;
        appendUtf8(utf8, codePoint);
    }
    QByteArray out;
    out.reserve(text.size());
    if (!appendServiceBytes(out, utf8, true))
        return std::nullopt;
    return out;
}

std::optional<qint64> fileSizeAtPath(const QString &path) {
    // stat follows a symbolic link, so the size is that of its target.
    struct stat info {};
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    return qint64(info.st_size);
}

std::optional<qint64> parseDecimalInt64(const QString &text) {
    // The view borrows the text's UTF-16 data without a copy, for the length of this call.
    return protocol::readDecimal(std::u16string_view(QStringView(text).utf16(), size_t(text.size())),
                                 protocol::DecimalSign::Allowed);
}

} // namespace protocol
