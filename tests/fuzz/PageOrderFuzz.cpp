// The page's order: as a bridge message body and as the order text it carries.
#include "protocol/PageOrder.h"

#include <QVariant>

#include <cstddef>
#include <cstdint>

using protocol::decodeOrder;
using protocol::orderTextFromPageMessage;
using protocol::pageMessageHandlerName;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    if (const auto order = orderTextFromPageMessage(QString::fromLatin1(pageMessageHandlerName), QVariant(text)))
        decodeOrder(*order);
    decodeOrder(text);
    return 0;
}
