// The stored queue as it is after decryption: what decodes re-encodes to a text that decodes to the same
// queue.
#include "FuzzCheck.h"
#include "engine/DownloadFileInfo.h"

#include <cstddef>
#include <cstdint>

using engine::decodeDownloadList;
using engine::encodeDownloadList;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const auto queue =
        decodeDownloadList(QByteArray(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size)));
    if (!queue)
        return 0;
    const QByteArray encoded = encodeDownloadList(*queue);
    const auto again = decodeDownloadList(encoded);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->size() == queue->size());
    FUZZ_CHECK(encodeDownloadList(*again) == encoded);
    return 0;
}
