/*
 * Condenses the queue's items into one line of text. of() makes a single pass that collects
 * counts, bytes still to fetch and the combined speed; text() then formats them, using
 * secondsLeft() and durationText() for the time left.
 */
#include "ui/QueueCounts.h"

#include <algorithm>
#include <cmath>

namespace ui {

using engine::DownloadFileInfo;
using engine::DownloadStatus;
using engine::isPending;
using engine::statusLabel;

namespace {

// The order of the line: what is done, what is still to come, what needs the user.
constexpr DownloadStatus shownOrder[] = {
    DownloadStatus::ITEM_STATE_COMPLETE, DownloadStatus::ITEM_STATE_WAIT, DownloadStatus::ITEM_STATE_CONNECT,
    DownloadStatus::ITEM_STATE_TRANS,    DownloadStatus::ITEM_STATE_STOP, DownloadStatus::ITEM_STATE_CANCEL,
    DownloadStatus::ITEM_STATE_ERROR,
};

} // namespace

QueueCounts QueueCounts::of(const QList<DownloadFileInfo> &items) {
    QueueCounts counts;
    counts.total = items.size();
    for (const DownloadFileInfo &item : items) {
        ++counts.byStatus[static_cast<size_t>(item.status)];
        // An item whose received bytes exceed its size adds 0; a negative amount would reduce what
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
    // Speeds below 1 give no usable estimate, and the check also keeps the division away from
    // zero.
    if (!transferring || transferSpeed < 1.0)
        return -1;
    // The factor 1024 turns the speed into bytes per second: 10485760 bytes at speed 512 take 20
    // seconds. A started second counts as a whole one.
    return static_cast<qint64>(std::ceil(static_cast<double>(remainingBytes) / (transferSpeed * 1024.0)));
}

QString durationText(qint64 seconds) {
    // Only the two largest units are shown: 3725 seconds become 1시간 2분, 125 become 2분 5초.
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
    for (const DownloadStatus status : shownOrder) {
        // Deferred items have no entry in shownOrder and are added to the errors: one error and
        // two deferred show as 3.
        qsizetype n = count(status);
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

} // namespace ui
