#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace protocol {

enum class DecimalSign {
    Forbidden, // digits only: the counts peers send (lengths, sizes, offsets)
    Allowed,   // one leading "+" or "-" may come first
};

// A decimal integer written in ASCII digits: no blanks, nothing beyond what int64 holds, and a sign only
// when `sign` allows it. The one reader of decimal text, for bytes and for UTF-16 text alike.
std::optional<std::int64_t> readDecimal(std::string_view text, DecimalSign sign = DecimalSign::Forbidden);
std::optional<std::int64_t> readDecimal(std::u16string_view text, DecimalSign sign = DecimalSign::Forbidden);

} // namespace protocol
