#include "engine/DownloadTexts.h"

#include <cstdio>

namespace engine {

namespace {

QString formatOneDecimal(double value, const char *unit) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f%s", value, unit);
    return QString::fromLatin1(text);
}

} // namespace

QString formatByteSize(qint64 bytes) {
    if (bytes == 0)
        return QStringLiteral("0Byte");
    const double v = static_cast<double>(bytes);
    struct Unit {
        double scale;
        const char *name;
    };
    static constexpr Unit units[] = {
        {1099511627776.0, "TB"}, {1073741824.0, "GB"}, {1048576.0, "MB"}, {1024.0, "KB"}};
    for (const Unit &unit : units) {
        if (v / unit.scale > 1)
            return formatOneDecimal(v / unit.scale, unit.name);
    }
    return formatOneDecimal(v, "Byte");
}

QString formatTransferSpeed(double kibPerSec) {
    if (kibPerSec < 1)
        return QStringLiteral("0.0KB/s");
    if (kibPerSec > 1024)
        return formatOneDecimal(kibPerSec / 1024, "MB/s");
    return formatOneDecimal(kibPerSec, "KB/s");
}

} // namespace engine
