/*
 * Reads decimal text digit by digit into a signed 64-bit integer, with one template behind both
 * the byte and the UTF-16 overload.
 */
#include "protocol/common/Decimal.h"

#include <limits>

namespace protocol {

namespace {

template <typename Char>
std::optional<std::int64_t> read(std::basic_string_view<Char> text, DecimalSign sign) {
    bool negative = false;
    if (sign == DecimalSign::Allowed && !text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    // Accumulated as a negative number so that the most negative value fits.
    constexpr std::int64_t minimum = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    for (const Char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const int digit = int(c - '0');
        // Checked before multiplying, as signed overflow is undefined. At -922337203685477580 the
        // limit for digit 8 is that same value, so 8 passes; for 9 it is -922337203685477579, so 9
        // is refused.
        if (value < (minimum + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative)
        return value;
    // 9223372036854775808 without a minus sign ends here: it has no positive int64 form.
    if (value == minimum)
        return std::nullopt;
    return -value;
}

} // namespace

std::optional<std::int64_t> readDecimal(std::string_view text, DecimalSign sign) {
    return read(text, sign);
}

std::optional<std::int64_t> readDecimal(std::u16string_view text, DecimalSign sign) {
    return read(text, sign);
}

} // namespace protocol
