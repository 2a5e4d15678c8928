#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace devservice {

// UTF-8 text to code page 949 bytes. A character with no CP949 form becomes "?", the same substitution the
// client makes, so page and server encodings agree.
std::string utf8ToCp949(std::string_view utf8);

// CP949 bytes to UTF-8 text; nothing when the bytes are not valid CP949.
std::optional<std::string> cp949ToUtf8(std::string_view bytes);

// Every byte except ASCII letters, digits and those in `keep` becomes %XX with upper-case digits.
std::string percentEncode(std::string_view bytes, std::string_view keep = {});

// Form encoding of names and folders: "+" for a space, every other byte that is not a letter or digit as %XX.
std::string formEncode(std::string_view bytes);

// The escaping of JavaScript's encodeURIComponent, applied to bytes.
inline std::string componentEncode(std::string_view bytes) {
    return percentEncode(bytes, "-_.!~*'()");
}

// Decodes %XX escapes (either case); other characters stay; "+" becomes a space when `plusIsSpace`.
std::string percentDecode(std::string_view text, bool plusIsSpace = false);

} // namespace devservice
