#pragma once

#include <QString>
#include <QtGlobal>

namespace engine {

// Size and speed texts as the queue shows them.
QString formatByteSize(qint64 bytes);          // "0Byte", "1.5KB", "10.0MB", ...
QString formatTransferSpeed(double kibPerSec); // "0.0KB/s", "512.0KB/s", "1.5MB/s"

} // namespace engine
