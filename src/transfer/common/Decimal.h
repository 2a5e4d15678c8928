#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace transfer {

// A count written in ASCII decimal digits only: no sign, no blanks, no more than int64 holds.
std::optional<std::int64_t> readDecimal(std::string_view text);

} // namespace transfer
