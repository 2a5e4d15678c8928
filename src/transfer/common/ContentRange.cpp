/*
 * Reads a Content-Range value in two stages: readFields splits the text and converts the numbers,
 * then each public reader applies its own rule on their order. The stages are separate because the
 * rules exclude each other: readContentRange needs LAST to be at least FIRST, while
 * readEmptyRangeAtEnd accepts only LAST one below FIRST.
 */
#include "transfer/common/ContentRange.h"

#include "protocol/common/Decimal.h"

namespace transfer {

using protocol::readDecimal;

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Changes ASCII letters only, so the result does not depend on the locale.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

} // namespace

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (isBlank(text.front()) || text.front() == '\r' || text.front() == '\n'))
        text.remove_prefix(1);
    while (!text.empty() && (isBlank(text.back()) || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

namespace {

// "bytes FIRST-LAST/TOTAL", "bytes */TOTAL" or with "*" for TOTAL, the numbers unchecked against each
// other; `first` -1 for "*".
std::optional<ContentRange> readFields(std::string_view value) {
    value = trimBlanks(value);
    constexpr std::string_view unit = "bytes";
    // The size test guards the index after it. A blank must follow the unit, so "bytes=0-1/2" is
    // refused.
    if (value.size() <= unit.size() || !isBlank(value[unit.size()]))
        return std::nullopt;
    for (size_t i = 0; i < unit.size(); ++i)
        if (lower(value[i]) != unit[i])
            return std::nullopt;
    value = trimBlanks(value.substr(unit.size()));

    const size_t slash = value.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    const std::string_view range = value.substr(0, slash);
    const std::string_view total = value.substr(slash + 1);

    ContentRange result;
    if (total != "*") {
        const auto t = readDecimal(total);
        if (!t)
            return std::nullopt;
        result.total = *t;
    }
    if (range == "*")
        return result;

    const size_t dash = range.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    const auto first = readDecimal(range.substr(0, dash));
    const auto last = readDecimal(range.substr(dash + 1));
    if (!first || !last)
        return std::nullopt;
    result.first = *first;
    result.last = *last;
    return result;
}

} // namespace

std::optional<ContentRange> readContentRange(std::string_view value) {
    const auto result = readFields(value);
    if (!result)
        return std::nullopt;
    if (result->first < 0)
        return result->total >= 0 ? result : std::nullopt;
    // LAST is inclusive: "bytes 0-99/100" passes and "bytes 0-100/100" does not. An unknown total
    // skips that comparison.
    if (result->last < result->first || (result->total >= 0 && result->last >= result->total))
        return std::nullopt;
    return result;
}

std::optional<std::int64_t> readEmptyRangeAtEnd(std::string_view value) {
    const auto result = readFields(value);
    // "bytes 500-499/500" gives 500. FIRST must be above zero, which also rules out the -1 of the
    // "*" form.
    if (!result || result->first <= 0 || result->last != result->first - 1 || result->total != result->first)
        return std::nullopt;
    return result->total;
}

} // namespace transfer
