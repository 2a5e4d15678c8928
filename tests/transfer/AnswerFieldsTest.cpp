#include "transfer/common/AnswerPolicy.h"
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

// A resume of a file that holds every byte but is not yet complete, or of a part of it, on a host that
// ignores If-Range: the answer's validator of the kept kind says whether the bytes held are of its file.
TEST(AnswerFields, ResumeAnswersNamingAnotherValidatorEmptyThePartialFile) {
    using transfer::AnswerAction;
    constexpr std::int64_t size = 1000;
    const std::string_view tag = "\"old\"";
    const std::string_view date = "Mon, 01 Jun 2026 10:00:00 GMT";
    const std::string_view laterDate = "Tue, 02 Jun 2026 10:00:00 GMT";
    const struct {
        const char *name;
        std::string_view kept;
        long status;
        std::optional<std::string_view> contentRange, contentLength, etag, lastModified;
        std::int64_t offset;
        AnswerAction action;
        bool outdated;
    } rows[] = {
        {"NothingPastTheEndOfAnotherFile", tag, 416, "bytes */1000", "0", "\"new\"", date, size,
         AnswerAction::Fail, true},
        {"NothingPastTheEndOfTheSameFile", tag, 416, "bytes */1000", "0", tag, laterDate, size,
         AnswerAction::Complete, false},
        {"NothingPastTheEndWithoutAValidator", tag, 416, "bytes */1000", "0", std::nullopt, std::nullopt,
         size, AnswerAction::Complete, false},
        {"NothingPastTheEndOfAnotherDate", date, 416, "bytes */1000", "0", std::nullopt, laterDate, size,
         AnswerAction::Fail, true},
        {"EmptyRangeAtTheEndOfAnotherFile", tag, 206, "bytes 1000-999/1000", "0", "\"new\"", date, size,
         AnswerAction::Fail, true},
        // Only the kept kind counts: a date that moved under the same entity tag is the same file.
        {"RangeOfTheSameTagAndALaterDate", tag, 206, "bytes 500-999/1000", "500", tag, laterDate, 500,
         AnswerAction::Append, false},
        {"RangeOfAnotherTag", tag, 206, "bytes 500-999/1000", "500", "\"new\"", date, 500, AnswerAction::Fail,
         true},
        {"RangeNamingOnlyAWeakTag", tag, 206, "bytes 500-999/1000", "500", "W/\"new\"", std::nullopt, 500,
         AnswerAction::Append, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const transfer::AnswerRequest request{row.offset, -1, size, row.kept, true};
        const transfer::AnswerHead head{row.status,   row.contentRange, row.contentLength,
                                        std::nullopt, row.etag,         row.lastModified};
        const auto decision = transfer::AnswerPolicy::judgeHead(request, head);
        EXPECT_EQ(decision.action, row.action) << decision.reason;
        EXPECT_EQ(decision.outdated, row.outdated);
    }
}

} // namespace
