// The fast-download library's control record: what reads back writes out to the same record.
#include "ControlRecord.h"
#include "FuzzCheck.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// Compares field by field. The segment counts are checked first, so the loop can index both lists
// by the length of one.
bool sameRecord(const mgrid::ControlRecord &a, const mgrid::ControlRecord &b) {
    if (a.url != b.url || a.total != b.total || a.segmentSize != b.segmentSize ||
        a.validator != b.validator || a.files != b.files || a.segments.size() != b.segments.size())
        return false;
    for (size_t i = 0; i < a.segments.size(); ++i)
        if (a.segments[i].start != b.segments[i].start || a.segments[i].end != b.segments[i].end ||
            a.segments[i].done != b.segments[i].done)
            return false;
    return true;
}

} // namespace

// Input that does not parse is passed over. The records are compared and not the texts, so the
// input may be written differently from what formatControlRecord produces.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Built from pointer and length, so zero bytes in the input are kept.
    const auto record = mgrid::parseControlRecord(std::string(reinterpret_cast<const char *>(data), size));
    if (!record)
        return 0;
    const auto again = mgrid::parseControlRecord(mgrid::formatControlRecord(*record));
    FUZZ_CHECK(again && sameRecord(*record, *again));
    return 0;
}
