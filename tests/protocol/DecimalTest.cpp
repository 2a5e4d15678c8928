/*
 * Fixes which texts readDecimal takes as a 64-bit number and which give an empty optional. Each
 * row is read four ways, from bytes and from UTF-16, with and without a sign allowed, so the two
 * text forms must agree. A number followed by anything else is refused whole, not read in part.
 */
#include "protocol/common/Decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {

using protocol::DecimalSign;
using protocol::readDecimal;

constexpr std::int64_t maximum = std::numeric_limits<std::int64_t>::max();
// Its magnitude is one above the maximum, so a reader that gathers the digits as a positive number
// and negates at the end would overflow on it.
constexpr std::int64_t minimum = std::numeric_limits<std::int64_t>::min();

// Each text read as a count (no sign) and as a signed number, from bytes and from UTF-16 text.
TEST(Decimal, ReadsDigitsAndASignOnlyWhereAllowed) {
    // The range is judged by value, not by length: 23 digits with leading zeros still give 42.
    const struct {
        const char *text;
        std::optional<std::int64_t> count;
        std::optional<std::int64_t> signedValue;
    } rows[] = {
        {"0", 0, 0},
        {"300000", 300000, 300000},
        {"00000000000000000000042", 42, 42},
        {"9223372036854775807", maximum, maximum},
        {"9223372036854775808", std::nullopt, std::nullopt},
        {"99999999999999999999", std::nullopt, std::nullopt},
        {"-9223372036854775808", std::nullopt, minimum},
        {"-9223372036854775809", std::nullopt, std::nullopt},
        {"+5", std::nullopt, 5},
        {"-5", std::nullopt, -5},
        {"-0", std::nullopt, 0},
        {"", std::nullopt, std::nullopt},
        {"-", std::nullopt, std::nullopt},
        {"+-5", std::nullopt, std::nullopt},
        {" 5", std::nullopt, std::nullopt},
        {"5 ", std::nullopt, std::nullopt},
        {"5,5", std::nullopt, std::nullopt},
        {"1e3", std::nullopt, std::nullopt},
        {"0x10", std::nullopt, std::nullopt},
        {"\xd9\xa1", std::nullopt, std::nullopt},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.text);
        const std::string bytes = row.text;
        // Widens byte by byte, which keeps the ASCII rows the same text. The row "\xd9\xa1"
        // becomes two units that are not digits.
        const std::u16string wide(bytes.begin(), bytes.end());
        EXPECT_EQ(readDecimal(bytes), row.count);
        EXPECT_EQ(readDecimal(bytes, DecimalSign::Allowed), row.signedValue);
        EXPECT_EQ(readDecimal(wide), row.count);
        EXPECT_EQ(readDecimal(wide, DecimalSign::Allowed), row.signedValue);
    }
}

TEST(Decimal, DigitsOutsideAsciiAreNotDigits) {
    EXPECT_EQ(readDecimal(u"\u0661\u0662"), std::nullopt); // Arabic-Indic one, two
    EXPECT_EQ(readDecimal(u"\uff11"), std::nullopt);       // fullwidth one
}

} // namespace
