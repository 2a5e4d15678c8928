#include "protocol/ConsoleLog.h"

#include <QByteArray>
#include <QtGlobal>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace protocol {

namespace {

std::mutex consoleMutex;
// Qt's handler, for the lines of Qt's own categories.
QtMessageHandler qtHandler = nullptr;
// A redrawn progress line is on standard output, not yet ended.
bool progressLineOpen = false;

constexpr char wipeLine[] = "\r\033[K";

void wipeProgressLine() {
    if (!progressLineOpen)
        return;
    std::fputs(wipeLine, stdout);
    std::fflush(stdout);
    progressLineOpen = false;
}

void writeWholeLine(std::FILE *stream, const QString &text) {
    QByteArray line = text.toLocal8Bit();
    line.append('\n');
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stream);
    std::fflush(stream);
}

bool isOwnCategory(const char *category) {
    return category && std::strncmp(category, "tessarinx.", 10) == 0;
}

void handleMessage(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    std::unique_lock lock(consoleMutex);
    wipeProgressLine();
    if (!isOwnCategory(context.category)) {
        lock.unlock();
        qtHandler(type, context, message);
        return;
    }
    writeWholeLine(type == QtInfoMsg || type == QtDebugMsg ? stdout : stderr, message);
}

} // namespace

void ConsoleLog::install() {
    std::lock_guard lock(consoleMutex);
    const QtMessageHandler previous = qInstallMessageHandler(handleMessage);
    if (previous != handleMessage)
        qtHandler = previous;
}

void ConsoleLog::writeLine(const QString &text) {
    std::lock_guard lock(consoleMutex);
    wipeProgressLine();
    writeWholeLine(stdout, text);
}

void ConsoleLog::redrawLine(const QString &text) {
    std::lock_guard lock(consoleMutex);
    std::fputs(wipeLine, stdout);
    std::fputs(text.toLocal8Bit().constData(), stdout);
    std::fflush(stdout);
    progressLineOpen = true;
}

} // namespace protocol
