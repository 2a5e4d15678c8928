#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace mgrid {

// A Content-Range value: "bytes first-last/total" or "bytes */total"; total is -1 when given as "*".
struct ContentRange {
    int64_t first = -1; // -1 for the unsatisfied form "*/total"
    int64_t last = -1;
    int64_t total = -1;
};

std::optional<ContentRange> parseContentRange(std::string_view value);

} // namespace mgrid
