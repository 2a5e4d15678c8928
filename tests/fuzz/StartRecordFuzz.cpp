// Start records handed to the fast-download library: an accepted record builds a URL of printable ASCII.
#include "FuzzCheck.h"
#include "StartRecord.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    const mgrid::StartRecordResult result = mgrid::parseStartRecord(text.c_str());
    if (!result.record)
        return 0;
    for (const unsigned char c : mgrid::buildUrl(*result.record))
        FUZZ_CHECK(c > 0x20 && c < 0x7f);
    return 0;
}
