/*
 * Builds an int64 from decimal digits, left to right, and gives nothing on empty text, a non-digit
 * or a value that would not fit.
 */
#include "transfer/common/Decimal.h"

#include <limits>

namespace transfer {

std::optional<std::int64_t> readDecimal(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const int digit = c - '0';
        // Tested before the multiplication, since signed overflow is undefined. After
        // 922337203685477580 a digit 7 still fits and an 8 does not.
        if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

} // namespace transfer
