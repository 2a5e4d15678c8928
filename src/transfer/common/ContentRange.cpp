#include "transfer/common/ContentRange.h"

#include "protocol/common/Decimal.h"

namespace transfer {

using protocol::readDecimal;

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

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

std::optional<ContentRange> readContentRange(std::string_view value) {
    value = trimBlanks(value);
    constexpr std::string_view unit = "bytes";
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
        return result.total >= 0 ? std::optional(result) : std::nullopt;

    const size_t dash = range.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    const auto first = readDecimal(range.substr(0, dash));
    const auto last = readDecimal(range.substr(dash + 1));
    if (!first || !last || *last < *first || (result.total >= 0 && *last >= result.total))
        return std::nullopt;
    result.first = *first;
    result.last = *last;
    return result;
}

} // namespace transfer
