/*
 * Scans JSON bytes in one forward pass, moving a single position that all the reads share. Strings
 * are first delimited as views into the text and turned into QString only when needed, so the text
 * must outlive the reader and whatever views were taken from it. A read that returns false may
 * leave the position in the middle of a value, so the reader is to be given up after it.
 */
#include "protocol/PlainJson.h"

#include <cstring>

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Deeper values are read through the tree; no record here nests them.
constexpr int plainDepth = 16;

// A plain integer: at most this many digits, so its value is exact in any reader.
constexpr int plainDigits = 15;

} // namespace

bool PlainJsonReader::readKey(QByteArrayView &key) {
    if (!take('"'))
        return false;
    const char *start = m_p;
    while (m_p < m_end) {
        const auto c = static_cast<unsigned char>(*m_p);
        if (c == '"') {
            key = QByteArrayView(start, m_p - start);
            ++m_p;
            return true;
        }
        // An escaped key may spell a known one; a non-ASCII key would need its UTF-8 checked.
        if (c == '\\' || c < 0x20 || c >= 0x80)
            return false;
        // The key is a view between the quotes, with no copy made; running out of text before the
        // closing quote declines.
        ++m_p;
    }
    return false;
}

bool PlainJsonReader::scanString(QByteArrayView &raw, bool &escaped, bool &ascii) {
    if (!take('"'))
        return false;
    const char *start = m_p;
    escaped = false;
    ascii = true;
    while (true) {
        if (m_p >= m_end)
            return false;
        const auto c = static_cast<unsigned char>(*m_p);
        if (c == '"')
            break;
        if (c < 0x20)
            return false;
        if (c >= 0x80)
            ascii = false;
        // The byte after a backslash is stepped over so that an escaped quote does not end the
        // string. Whether it forms a real escape is left to unescape.
        if (c == '\\') {
            escaped = true;
            if (++m_p >= m_end)
                return false;
        }
        ++m_p;
    }
    raw = QByteArrayView(start, m_p - start);
    ++m_p;
    return true;
}

bool PlainJsonReader::readString(QString &out, Repeat *repeat) {
    QByteArrayView raw;
    bool escaped = false;
    bool ascii = true;
    if (!scanString(raw, escaped, ascii))
        return false;
    // Equal bytes were checked and decoded before, so both steps are skipped. An empty text is
    // left out, since a fresh Repeat has an empty `raw` without having read anything.
    if (repeat && !raw.isEmpty() && repeat->raw == raw) {
        out = repeat->text;
        return true;
    }
    // This has to come before the conversion, because fromUtf8 puts replacement characters in
    // place of bad bytes and reports no failure.
    if (!ascii && !raw.isValidUtf8())
        return false;
    if (!escaped) {
        out = ascii ? QString::fromLatin1(raw) : QString::fromUtf8(raw);
    } else if (!unescape(raw, out)) {
        return false;
    }
    if (repeat)
        *repeat = {raw, out};
    return true;
}

bool PlainJsonReader::unescape(QByteArrayView raw, QString &out) {
    out.clear();
    out.reserve(raw.size());
    // Start of the bytes not yet copied. For a\nb, the backslash at 1 copies the a, the line feed
    // is added, `run` becomes 3, and the b follows after the loop.
    qsizetype run = 0;
    for (qsizetype i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\')
            continue;
        out += QString::fromUtf8(raw.sliced(run, i - run));
        // A byte is present here, since scanString declines a text that breaks off after a
        // backslash.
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
            // `i` stands on the u, so the fourth digit is at i + 4 and must lie inside the text.
            if (i + 4 >= raw.size())
                return false;
            int unit = 0;
            for (int k = 1; k <= 4; ++k) {
                const int h = hexValue(raw[i + k]);
                if (h < 0)
                    return false;
                unit = unit * 16 + h;
            }
            // Each escape adds one UTF-16 unit, so a surrogate pair written as two escapes joins
            // up by being appended in order.
            out += QChar(static_cast<char16_t>(unit));
            i += 4;
            break;
        }
        default:
            return false;
        }
        run = i + 1;
    }
    out += QString::fromUtf8(raw.sliced(run));
    return true;
}

bool PlainJsonReader::takeWord(const char *word) {
    const auto n = static_cast<qsizetype>(std::strlen(word));
    // Only the start is compared: for "trueish" the word is taken, and the caller then declines at
    // the i, where it needs a comma or a closing bracket.
    if (m_end - m_p < n || std::memcmp(m_p, word, static_cast<size_t>(n)) != 0)
        return false;
    m_p += n;
    return true;
}

bool PlainJsonReader::skipValue(int depth) {
    // An ignored member starts at depth 0 and each level inside adds one, so level 16 is still
    // read and level 17 declines. This also bounds the recursion.
    if (depth > plainDepth || m_p >= m_end)
        return false;
    switch (*m_p) {
    case '"': {
        // Checked as a text would be, without making one unless it has escapes.
        QByteArrayView raw;
        bool escaped = false;
        bool ascii = true;
        if (!scanString(raw, escaped, ascii) || (!ascii && !raw.isValidUtf8()))
            return false;
        QString unescaped;
        return !escaped || unescape(raw, unescaped);
    }
    case '{': {
        std::uint32_t seen = 0;
        // Keys of an ignored value are not compared: which of two equal keys counts does not matter.
        return readObject([](QByteArrayView) { return 0u; },
                          [&](std::uint32_t) { return skipValue(depth + 1); }, seen);
    }
    case '[':
        return readArray([&] { return skipValue(depth + 1); });
    case 't':
        return takeWord("true");
    case 'f':
        return takeWord("false");
    case 'n':
        return takeWord("null");
    default: {
        take('-');
        // Counting starts after the sign, so a minus does not use up one of the 15 digits.
        const char *digits = m_p;
        if (take('0')) {
        } else {
            while (m_p < m_end && *m_p >= '0' && *m_p <= '9')
                ++m_p;
        }
        const qsizetype count = m_p - digits;
        // No digits means a lone minus or a character that starts no JSON value. For 007, one zero
        // is taken and the digit after it makes the check below decline.
        if (count == 0 || count > plainDigits)
            return false;
        // A fraction, an exponent or a leading zero is left to the tree.
        return !(m_p < m_end && ((*m_p >= '0' && *m_p <= '9') || *m_p == '.' || *m_p == 'e' || *m_p == 'E'));
    }
    }
}
