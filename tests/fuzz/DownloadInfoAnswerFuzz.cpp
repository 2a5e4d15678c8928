// The download-address answer and the address text it carries.
#include "protocol/DownloadInfoLookup.h"
#include "protocol/ServiceText.h"

#include <cstddef>
#include <cstdint>

using protocol::decodeServiceText;
using protocol::ResDownloadInfo;
using protocol::ResDownloadInfoDetail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const auto answer = ResDownloadInfo::fromJson(
        QByteArray(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size)));
    // An answer that does not parse is an ordinary outcome, and so is address text that does not
    // decode: both results are dropped, so only a crash or a sanitizer report counts as a finding.
    if (answer)
        for (const ResDownloadInfoDetail &entry : answer->fileinfo)
            decodeServiceText(entry.url);
    return 0;
}
