#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace transfer {

// A Content-Range value. `first` and `last` are -1 in the unsatisfied form "bytes */TOTAL"; `total` is
// -1 when the answer gives it as "*".
struct ContentRange {
    std::int64_t first = -1;
    std::int64_t last = -1;
    std::int64_t total = -1;

    bool hasRange() const { return first >= 0; }
};

// "bytes FIRST-LAST/TOTAL", "bytes FIRST-LAST/*" or "bytes */TOTAL" (the unit in any case, blanks only
// around the whole value and after the unit), with FIRST <= LAST < TOTAL; nothing otherwise.
std::optional<ContentRange> readContentRange(std::string_view value);

// N of "bytes N-(N-1)/N" (N > 0), which some hosts send with an empty body for a range that starts at the
// end of the file; nothing for any other value.
std::optional<std::int64_t> readEmptyRangeAtEnd(std::string_view value);

// The value without the blanks and tabs around it.
std::string_view trimBlanks(std::string_view text);

} // namespace transfer
