/*
 * Converts text between UTF-8 and CP949 through iconv and escapes or unescapes bytes for URLs and
 * forms. The two directions treat bad input differently: utf8ToCp949 puts in a "?" and goes on,
 * while cp949ToUtf8 gives up on the whole text. The encoders work on bytes and know nothing of
 * character sets, so a name bound for a CP949 form has to be converted first and escaped second.
 * No state is shared between calls.
 */
#include "CodePage.h"

#include <cerrno>
#include <iconv.h>

namespace devservice {
namespace {

// iconv handles are not thread-safe, so each conversion opens its own.
class Converter {
public:
    Converter(const char *to, const char *from) : m_cd(iconv_open(to, from)) {}
    // iconv_open reports failure with the value -1 and not null; closing that value would be an
    // error.
    ~Converter() {
        if (valid())
            iconv_close(m_cd);
    }
    Converter(const Converter &) = delete;
    Converter &operator=(const Converter &) = delete;
    bool valid() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
    iconv_t handle() const { return m_cd; }

private:
    iconv_t m_cd;
};

// Tells utf8ToCp949 how far to skip. A stray continuation byte or an invalid lead counts as 1, so
// a skip always moves forward.
std::size_t utf8SequenceLength(unsigned char lead) {
    if (lead < 0x80)
        return 1;
    if ((lead & 0xE0) == 0xC0)
        return 2;
    if ((lead & 0xF0) == 0xE0)
        return 3;
    if ((lead & 0xF8) == 0xF0)
        return 4;
    return 1;
}

// Gives -1 for anything but a hex digit, which percentDecode uses as its test for a valid escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Written out because isalnum depends on the locale and might let other bytes through unescaped.
bool isAsciiAlnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

} // namespace

std::string utf8ToCp949(std::string_view utf8) {
    Converter conv("CP949", "UTF-8");
    // If iconv does not know the pair of encodings, the text is returned unconverted.
    if (!conv.valid())
        return std::string(utf8);
    std::string out;
    out.reserve(utf8.size());
    char *in = const_cast<char *>(utf8.data());
    std::size_t inLeft = utf8.size();
    char buffer[256];
    while (inLeft > 0) {
        char *outPtr = buffer;
        std::size_t outLeft = sizeof buffer;
        // iconv moves `in` and `inLeft` past what it converted, so each round resumes where the
        // last one stopped.
        const std::size_t rc = iconv(conv.handle(), &in, &inLeft, &outPtr, &outLeft);
        // Appended before the result is checked, because a call that stops early has still written
        // the characters ahead of the stop.
        out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
        if (rc != static_cast<std::size_t>(-1))
            break;
        // The 256-byte buffer is full but the input is fine: empty it and carry on.
        if (errno == E2BIG)
            continue;
        // Unconvertible or malformed: one "?" for the character, then go on after it.
        out.push_back('?');
        // An emoji such as F0 9F 98 80 has lead byte F0, so all four bytes are skipped and leave
        // one "?".
        std::size_t skip = utf8SequenceLength(static_cast<unsigned char>(*in));
        // A character cut off at the end of the text claims more bytes than are left.
        if (skip > inLeft)
            skip = inLeft;
        in += skip;
        inLeft -= skip;
        // Puts the converter back in its initial state after the error.
        iconv(conv.handle(), nullptr, nullptr, nullptr, nullptr);
    }
    return out;
}

std::optional<std::string> cp949ToUtf8(std::string_view bytes) {
    Converter conv("UTF-8", "CP949");
    if (!conv.valid())
        return std::nullopt;
    std::string out;
    // A two-byte CP949 character usually becomes three bytes of UTF-8, hence the factor of 3/2.
    out.reserve(bytes.size() * 3 / 2 + 4);
    char *in = const_cast<char *>(bytes.data());
    std::size_t inLeft = bytes.size();
    char buffer[256];
    while (true) {
        char *outPtr = buffer;
        std::size_t outLeft = sizeof buffer;
        const std::size_t rc = iconv(conv.handle(), &in, &inLeft, &outPtr, &outLeft);
        out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
        if (rc != static_cast<std::size_t>(-1))
            break;
        // Covers both an invalid sequence and a character cut off at the end of the input.
        if (errno != E2BIG)
            return std::nullopt;
    }
    return out;
}

std::string percentEncode(std::string_view bytes, std::string_view keep) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        // The test for c < 0x80 means that a non-ASCII byte is escaped even if `keep` contains it.
        // Byte 0xB0 has the halves 11 and 0 and becomes "%B0".
        if (isAsciiAlnum(c) || (c < 0x80 && keep.find(ch) != std::string_view::npos)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0x0F]);
        }
    }
    return out;
}

// Encodes the pieces between spaces and joins them with "+". A plus sign in the text becomes
// "%2B", so it cannot be mistaken for a space.
std::string formEncode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 3);
    std::size_t start = 0;
    // `start` may equal the size: after a trailing space the last piece is empty, and "a " becomes
    // "a+".
    while (start <= bytes.size()) {
        const std::size_t space = bytes.find(' ', start);
        const std::size_t end = space == std::string_view::npos ? bytes.size() : space;
        out += percentEncode(bytes.substr(start, end - start));
        if (space == std::string_view::npos)
            break;
        out.push_back('+');
        start = space + 1;
    }
    return out;
}

// Malformed escapes such as "%2G" or a final "%4" are kept as they stand. Decoded bytes are not
// looked at again, so "%2541" gives "%41".
std::string percentDecode(std::string_view text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
            hexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else if (plusIsSpace && text[i] == '+') {
            out.push_back(' ');
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

} // namespace devservice
