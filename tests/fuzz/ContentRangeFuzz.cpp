// Content-Range values as both transfer clients read them: what is accepted is a consistent range.
#include "FuzzCheck.h"
#include "transfer/common/ContentRange.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    if (const auto end = transfer::readEmptyRangeAtEnd(text))
        FUZZ_CHECK(*end > 0 && !transfer::readContentRange(text));
    const auto range = transfer::readContentRange(text);
    if (!range)
        return 0;
    if (range->first < 0) {
        FUZZ_CHECK(range->last < 0 && range->total >= 0);
    } else {
        FUZZ_CHECK(range->first <= range->last);
        FUZZ_CHECK(range->total < 0 || range->last < range->total);
    }
    return 0;
}
