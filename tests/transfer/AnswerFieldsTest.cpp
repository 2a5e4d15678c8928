/*
 * Checks the two readers of the Content-Range header against tables of texts: one reads an
 * ordinary range or a bare total, the other accepts just the empty range that starts at the end of
 * a file.
 */
#include "transfer/common/ContentRange.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using transfer::ContentRange;

TEST(AnswerFields, ContentRangeIsReadStrictly) {
    const struct {
        const char *text;
        std::optional<ContentRange> range;
    } rows[] = {
        {"bytes 0-99/100", ContentRange{0, 99, 100}},
        {"  Bytes 5-9/*\r\n", ContentRange{5, 9, -1}},
        {"bytes */100", ContentRange{-1, -1, 100}},
        {"bytes 0-100/100", std::nullopt}, // the last byte lies past the total
        {"bytes 9-5/100", std::nullopt},
        {"bytes */*", std::nullopt},
        {"bytes 0 -99/100", std::nullopt},
        {"bytes=0-99/100", std::nullopt},
        {"bits 0-99/100", std::nullopt},
        {"bytes 0-99", std::nullopt},
        {"bytes -5-99/100", std::nullopt},
        {"bytes 0-99/9223372036854775808", std::nullopt},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.text);
        const auto range = transfer::readContentRange(row.text);
        // Asserted, because row.range is dereferenced below as soon as the reader returns a value.
        ASSERT_EQ(range.has_value(), row.range.has_value());
        if (range) {
            EXPECT_EQ(range->first, row.range->first);
            EXPECT_EQ(range->last, row.range->last);
            EXPECT_EQ(range->total, row.range->total);
        }
    }
}

TEST(AnswerFields, EmptyRangeAtTheEndIsOnlyTheExactForm) {
    const struct {
        const char *text;
        // N when the text is N-(N-1)/N, as 100 for "100-99/100"; for N = 0 the last byte would be
        // -1, which is refused.
        std::optional<std::int64_t> end;
    } rows[] = {
        {"bytes 100-99/100", 100},          {" BYTES 1-0/1\r\n", 1},
        {"bytes 0--1/0", std::nullopt},     {"bytes 100-99/*", std::nullopt},
        {"bytes 100-99/101", std::nullopt}, {"bytes 100-98/100", std::nullopt},
        {"bytes 99-99/100", std::nullopt},  {"bytes */100", std::nullopt},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(transfer::readEmptyRangeAtEnd(row.text), row.end);
    }
}

} // namespace
