/*
 * Turns a Content-Range value into numbers, or into nothing when a part is missing, malformed or
 * contradicts another, so a caller never gets a half-filled result.
 */
#include "ContentRange.h"

#include "StartRecord.h"

#include <cctype>

namespace mgrid {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

// `prefix` must already be lower case, since only `s` is folded. The cast keeps bytes above 0x7f
// within what std::tolower accepts.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i])
            return false;
    return true;
}

} // namespace

std::optional<ContentRange> parseContentRange(std::string_view value) {
    value = trim(value);
    if (!startsWithNoCase(value, "bytes"))
        return std::nullopt;
    value.remove_prefix(5);
    // A blank must follow the unit, so "bytes=0-99/1000" ends here.
    if (value.empty() || !std::isspace(static_cast<unsigned char>(value.front())))
        return std::nullopt;
    value = trim(value);
    size_t slash = value.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    std::string_view range = trim(value.substr(0, slash));
    std::string_view total = trim(value.substr(slash + 1));

    ContentRange cr;
    if (total != "*") {
        auto t = parseDecimal(total);
        if (!t)
            return std::nullopt;
        cr.total = *t;
    }
    if (range == "*") {
        if (cr.total < 0)
            return std::nullopt;
        return cr;
    }
    size_t dash = range.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    auto first = parseDecimal(trim(range.substr(0, dash)));
    auto last = parseDecimal(trim(range.substr(dash + 1)));
    // `last` is inclusive: with total 1000 the highest accepted value is 999, and "0-1000/1000" is
    // refused. An unknown total (-1) sets no upper bound.
    if (!first || !last || *first > *last || (cr.total >= 0 && *last >= cr.total))
        return std::nullopt;
    cr.first = *first;
    cr.last = *last;
    return cr;
}

} // namespace mgrid
