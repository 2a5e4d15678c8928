// The page's order: as a bridge message body and as the order text it carries. What the plain reader
// takes, the JSON tree takes with the same fields.
#include "FuzzCheck.h"
#include "protocol/PageOrder.h"

#include <QVariant>

#include <cstddef>
#include <cstdint>

using protocol::decodeOrder;
using protocol::decodeOrderThroughTree;
using protocol::messageCodeThroughTree;
using protocol::orderTextFromPageMessage;
using protocol::pageMessageHandlerName;
using protocol::readPlainMessageCode;
using protocol::readPlainOrder;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    if (const auto order =
            orderTextFromPageMessage(QString::fromLatin1(pageMessageHandlerName), QVariant(text)))
        decodeOrder(*order);
    decodeOrder(text);
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    if (const auto plain = readPlainOrder(bytes))
        FUZZ_CHECK(plain == decodeOrderThroughTree(bytes));
    if (const auto code = readPlainMessageCode(bytes))
        FUZZ_CHECK(code == messageCodeThroughTree(bytes));
    return 0;
}
