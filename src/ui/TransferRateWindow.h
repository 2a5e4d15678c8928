#pragma once

#include <QtGlobal>

#include <deque>

namespace ui {

// The queue's recent speed, for the time left: the bytes the whole queue received over the last few
// seconds, so a stall of a moment, a new connection or a run of small files does not make the estimate
// jump about as the instant speed of one transfer does.
class TransferRateWindow {
public:
    static constexpr qint64 windowMs = 8000;
    // Below this span the samples say too little; the estimate reads "계산 중" meanwhile.
    static constexpr qint64 minimumSpanMs = 2000;

    // `receivedBytes` is what the queue holds at `atMs` (the sum of its items' received bytes). Fewer
    // bytes than before (items removed, a file begun again) start the window anew.
    void addSample(qint64 atMs, qint64 receivedBytes);
    void clear() { m_samples.clear(); }

    // KiB per second over the window; negative while its samples span less than minimumSpanMs.
    double kibPerSecond() const;

private:
    struct Sample {
        qint64 atMs;
        qint64 bytes;
    };
    std::deque<Sample> m_samples;
};

} // namespace ui
