/*
 * Turns the queue's numbers and states into the short Korean texts shown to the user. Sizes and
 * speeds pick a unit and share one rounding routine, so their digits look alike everywhere. For
 * the summary line, one pass over the items fills a QueueCounts; its text then walks a fixed order
 * of states and adds an estimate of the time left while something is transferring. Nothing here
 * keeps state between calls.
 */
#include "engine/DownloadTexts.h"

#include <QStringList>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace engine {

QString oneDecimalText(double value) {
    // to_chars rounds as "%.1f" does but never reads the C library's locale, which the application
    // takes from the environment: a German desktop would make "12,1".
    char text[400];
    // The largest double has 309 digits before the point, so with sign, point and one decimal the
    // text always fits and the error code needs no check.
    const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 1);
    return QString::fromLatin1(text, written.ptr - text);
}

namespace {

QString formatOneDecimal(double value, const char *unit) {
    return oneDecimalText(value) + QLatin1String(unit);
}

// The order of the counts line: what is done, what is still to come, what needs the user.
constexpr DownloadStatus countsOrder[] = {
    DownloadStatus::ITEM_STATE_COMPLETE, DownloadStatus::ITEM_STATE_WAIT, DownloadStatus::ITEM_STATE_CONNECT,
    DownloadStatus::ITEM_STATE_TRANS,    DownloadStatus::ITEM_STATE_STOP, DownloadStatus::ITEM_STATE_CANCEL,
    DownloadStatus::ITEM_STATE_ERROR,
};

} // namespace

QString statusLabel(DownloadStatus status) {
    switch (status) {
    case DownloadStatus::ITEM_STATE_WAIT:
        return QStringLiteral("대기중");
    case DownloadStatus::ITEM_STATE_TRANS:
        return QStringLiteral("전송중");
    case DownloadStatus::ITEM_STATE_STOP:
        return QStringLiteral("중지");
    case DownloadStatus::ITEM_STATE_CANCEL:
        return QStringLiteral("취소");
    case DownloadStatus::ITEM_STATE_ERROR:
    case DownloadStatus::ITEM_STATE_DEFER:
        return QStringLiteral("에러");
    case DownloadStatus::ITEM_STATE_COMPLETE:
        return QStringLiteral("완료");
    case DownloadStatus::ITEM_STATE_CONNECT:
        return QStringLiteral("연결중");
    }
    // Reached only by a value that has no case above; the label is then empty.
    return {};
}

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
        // Units run from largest to smallest and the first with a quotient above 1 wins. Exactly 1
        // does not count: 1536 bytes give "1.5KB", but 1024 bytes fall through to "1024.0Byte".
        if (v / unit.scale > 1)
            return formatOneDecimal(v / unit.scale, unit.name);
    }
    return formatOneDecimal(v, "Byte");
}

QString formatTransferSpeed(double kibPerSec) {
    if (kibPerSec < 1)
        return QStringLiteral("0.0KB/s");
    // The same strict limit as for sizes: 1024 stays "1024.0KB/s", 1536 becomes "1.5MB/s".
    if (kibPerSec > 1024)
        return formatOneDecimal(kibPerSec / 1024, "MB/s");
    return formatOneDecimal(kibPerSec, "KB/s");
}

QueueCounts QueueCounts::of(const QList<DownloadFileInfo> &items) {
    QueueCounts counts;
    counts.total = items.size();
    for (const DownloadFileInfo &item : items) {
        // The raw status is the array index, so each status value must lie between 0 and 7.
        ++counts.byStatus[static_cast<size_t>(item.status)];
        // An item that holds more bytes than its stated size counts as 0, so it cannot lower what
        // the other items still need.
        if (isPending(item.status))
            counts.remainingBytes += std::max<qint64>(0, item.size - item.currentSize);
        if (item.status == DownloadStatus::ITEM_STATE_TRANS) {
            counts.transferring = true;
            counts.transferSpeed += std::max(0.0, item.speed);
        }
    }
    return counts;
}

qint64 QueueCounts::secondsLeft() const {
    if (!transferring || transferSpeed < 1.0)
        return -1;
    // Rounded up, so a started second counts whole: 1048576 bytes at 300 KiB/s are 3.41 seconds
    // and give 4. The limit of 1 KiB/s above also keeps the divisor from being zero.
    return static_cast<qint64>(std::ceil(static_cast<double>(remainingBytes) / (transferSpeed * 1024.0)));
}

QString durationText(qint64 seconds) {
    // Only the two largest parts are shown. 3900 seconds give 1 hour and 300 / 60 = 5 minutes; any
    // seconds beyond the minute are dropped once there are hours.
    const qint64 hours = seconds / 3600;
    const qint64 minutes = seconds % 3600 / 60;
    if (hours > 0)
        return QStringLiteral("%1시간 %2분").arg(hours).arg(minutes);
    if (minutes > 0)
        return QStringLiteral("%1분 %2초").arg(minutes).arg(seconds % 60);
    return QStringLiteral("%1초").arg(seconds);
}

QString QueueCounts::text() const {
    QStringList parts{QStringLiteral("전체 %1").arg(total)};
    for (const DownloadStatus status : countsOrder) {
        qsizetype n = count(status);
        // ITEM_STATE_DEFER is absent from countsOrder, so its items are added here; otherwise the
        // parts would not sum to the total.
        if (status == DownloadStatus::ITEM_STATE_ERROR)
            n += count(DownloadStatus::ITEM_STATE_DEFER);
        if (n > 0)
            parts.append(statusLabel(status) + QLatin1Char(' ') + QString::number(n));
    }
    if (transferring) {
        const qint64 seconds = secondsLeft();
        parts.append(seconds < 0 ? QStringLiteral("남은 시간 계산 중")
                                 : QStringLiteral("남은 시간 약 ") + durationText(seconds));
    }
    return parts.join(QStringLiteral(" · "));
}

QString AlertTexts::downloadsCompleteText(qsizetype failedCount) {
    const QString text = QString::fromUtf8(downloadsComplete);
    if (failedCount <= 0)
        return text;
    return text + QStringLiteral(" (에러 %1개)").arg(failedCount);
}

} // namespace engine
