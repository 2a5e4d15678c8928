#include "ui/TransferRateWindow.h"

namespace ui {

void TransferRateWindow::addSample(qint64 atMs, qint64 receivedBytes) {
    if (!m_samples.empty() && (receivedBytes < m_samples.back().bytes || atMs < m_samples.back().atMs))
        m_samples.clear();
    m_samples.push_back({atMs, receivedBytes});
    // One sample at or before the window's start stays, so the window always spans it whole.
    while (m_samples.size() > 2 && m_samples[1].atMs <= atMs - windowMs)
        m_samples.pop_front();
}

double TransferRateWindow::kibPerSecond() const {
    if (m_samples.size() < 2)
        return -1;
    const Sample &first = m_samples.front();
    const Sample &last = m_samples.back();
    const qint64 span = last.atMs - first.atMs;
    if (span < minimumSpanMs)
        return -1;
    return static_cast<double>(last.bytes - first.bytes) / 1024.0 / (static_cast<double>(span) / 1000.0);
}

} // namespace ui
