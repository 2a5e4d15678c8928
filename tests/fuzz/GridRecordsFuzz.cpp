// The fast-download library's status and start-result records as the client reads them.
#include "transfer/GridRecords.h"

#include <cstddef>
#include <cstdint>

using transfer::mGridDownloadStartResult;
using transfer::mGridDownloadStatusInfo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray json(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    mGridDownloadStatusInfo::fromJson(json);
    mGridDownloadStartResult::fromJson(json);
    return 0;
}
