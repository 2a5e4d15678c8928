// The file-information answer through to the items the intake builds: every save path stays below the
// base folder and holds no control character. What the plain reader takes, the JSON tree takes with the
// same fields.
#include "FuzzCheck.h"
#include "engine/OrderIntake.h"
#include "protocol/FileInfoLookup.h"

#include <QDir>

#include <cstddef>
#include <cstdint>

using engine::OrderIntake;
using protocol::decodeFileInfoThroughTree;
using protocol::FireDownloadData;
using protocol::FireDownloadDetailData;
using protocol::readPlainFileInfo;
using protocol::ResFileInfo;
using protocol::ResFileInfoDetail;

namespace {

bool isControl(QChar c) {
    return c.unicode() < 0x20 || (c.unicode() >= 0x7f && c.unicode() <= 0x9f) ||
           c.category() == QChar::Other_Control;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    if (const auto plain = readPlainFileInfo(bytes))
        FUZZ_CHECK(plain == decodeFileInfoThroughTree(bytes));
    const auto answer = ResFileInfo::fromJson(bytes);
    if (!answer)
        return 0;
    // An order that names every described file, so that each entry reaches the path screening.
    FireDownloadData order;
    for (const ResFileInfoDetail &entry : answer->fileinfo) {
        FireDownloadDetailData file;
        file.fileno = entry.fileno;
        file.bbs_ho = QStringLiteral("1");
        order.fileinfo.append(file);
    }
    const QString base = QStringLiteral("/nonexistent-fuzz-base");
    for (const ResFileInfoDetail &entry : answer->fileinfo) {
        const auto item = OrderIntake::buildItem(entry, order, base);
        if (!item)
            continue;
        const QString &path = item->localSavePath;
        FUZZ_CHECK(path.startsWith(base + QLatin1Char('/')));
        FUZZ_CHECK(QDir::cleanPath(path).startsWith(base + QLatin1Char('/')));
        FUZZ_CHECK(QDir::cleanPath(path) == path);
        for (const QChar c : path)
            FUZZ_CHECK(!isControl(c));
        FUZZ_CHECK(path == base + QLatin1Char('/') + item->fileDir + item->fileName);
    }
    return 0;
}
