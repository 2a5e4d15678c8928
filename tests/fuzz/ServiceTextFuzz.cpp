// Code-page text and percent-decoding: decoding never fails loudly, and what decodes encodes back to text
// that decodes the same, directly and percent-encoded.
#include "FuzzCheck.h"
#include "protocol/ServiceText.h"

#include <cstddef>
#include <cstdint>

using protocol::decodeServiceBytes;
using protocol::decodeServiceText;
using protocol::encodeServiceText;
using protocol::percentDecode;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));

    // As page text: percent escapes among characters.
    const QString text = QString::fromUtf8(bytes);
    const QByteArray decodedBytes = percentDecode(text);
    const auto viaText = decodeServiceText(text);
    FUZZ_CHECK(viaText == decodeServiceBytes(decodedBytes));

    // As raw code-page bytes.
    const auto decoded = decodeServiceBytes(bytes);
    if (!decoded)
        return 0;
    const auto encoded = encodeServiceText(*decoded);
    FUZZ_CHECK(encoded.has_value());
    FUZZ_CHECK(decodeServiceBytes(*encoded) == decoded);
    FUZZ_CHECK(decodeServiceText(QString::fromLatin1(encoded->toPercentEncoding())) == decoded);
    return 0;
}
