#pragma once

#include "engine/DownloadFileInfo.h"

#include <QList>
#include <QString>

#include <array>

namespace ui {

// The queue at a glance: how many items show each state text, and while a file is transferring, the
// time the rest of the queue needs at the current speed.
struct QueueCounts {
    qsizetype total = 0;
    std::array<qsizetype, 8> byStatus{}; // by the status's raw value
    qint64 remainingBytes = 0;           // still to fetch for the items that are not finished
    double transferSpeed = 0;            // KiB/s of the items transferring now
    bool transferring = false;

    static QueueCounts of(const QList<engine::DownloadFileInfo> &items);

    qsizetype count(engine::DownloadStatus status) const { return byStatus[static_cast<size_t>(status)]; }
    // Seconds left at the current speed; negative while nothing transfers or the speed is below 1 KiB/s.
    qint64 secondsLeft() const;
    // "전체 7 · 완료 2 · 대기중 3 · 전송중 1 · 에러 1 · 남은 시간 약 2분 5초": states that no item has are
    // left out; the two failure states count together under their one text.
    QString text() const;
};

// "1시간 5분", "2분 5초", "45초".
QString durationText(qint64 seconds);

} // namespace ui
