#include "cli/CliFrontEnd.h"

#include "engine/DownloadTexts.h"
#include "protocol/ConsoleLog.h"
#include "protocol/PageOrder.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace cli {

using engine::AlertTexts;
using engine::CompletionAlert;
using engine::DownloadFileInfo;
using engine::DownloadManager;
using engine::DownloadStatus;
using engine::DownloadTableViewColumns;
using engine::DownloadTableViewUpdateData;
using engine::formatByteSize;
using engine::formatTransferSpeed;
using engine::isPending;
using engine::OrderIntake;
using engine::QueueCounts;
using engine::statusLabel;
using protocol::pageMessageHandlerName;

namespace {

int signalPipe[2] = {-1, -1};

void forwardSignal(int signalNumber) {
    const char byte = static_cast<char>(signalNumber);
    [[maybe_unused]] const ssize_t ignored = ::write(signalPipe[1], &byte, 1);
}

QString describe(const DownloadFileInfo &item) {
    QString percent = QStringLiteral("  -  ");
    if (item.size > 0)
        percent = engine::oneDecimalText(100.0 * static_cast<double>(item.currentSize) /
                                         static_cast<double>(item.size))
                      .rightJustified(5) +
                  QLatin1Char('%');
    return QStringLiteral("%1  %2  %3 / %4  %5  %6")
        .arg(statusLabel(item.status), percent, formatByteSize(item.currentSize), formatByteSize(item.size),
             formatTransferSpeed(item.speed), item.fileName);
}

// The line of an item with its save path, and the reason of its last failure when one is known.
QString describeWithPath(const DownloadFileInfo &item) {
    QString line = QStringLiteral("%1  %2").arg(describe(item), item.localSavePath);
    if (!item.failureReason.isEmpty())
        line += QStringLiteral("  (%1)").arg(item.failureReason);
    return line;
}

// Orders whose files were not queued make the run a failure however the queue ends.
void sayFailedOrders(int failedOrders) {
    if (failedOrders > 0)
        protocol::ConsoleLog::writeLine(
            QStringLiteral("%1 order(s) could not be looked up or queued; see the reasons above")
                .arg(failedOrders));
}

} // namespace

CliFrontEnd::CliFrontEnd(DownloadManager &manager, OrderIntake &intake, QObject *parent)
    : QObject(parent), m_manager(manager), m_intake(intake), m_interactive(::isatty(STDOUT_FILENO)) {
    m_manager.downloadUpdateSubject.subscribe(this,
                                              [this](const DownloadTableViewUpdateData &u) { onUpdate(u); });
    m_manager.isDownloadChangedSubject.subscribe(this, [this](bool downloading) {
        if (!downloading)
            finishWhenIdle();
    });
    connect(&m_intake, &OrderIntake::lookupFinished, this, &CliFrontEnd::finishWhenIdle,
            Qt::QueuedConnection);

    // Ctrl-C and SIGTERM stop the current item and save the queue from the event loop, not the handler.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) == 0) {
        m_signalNotifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
        connect(m_signalNotifier, &QSocketNotifier::activated, this, &CliFrontEnd::onSignal);
        struct sigaction action {};
        action.sa_handler = forwardSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
    }
}

CliFrontEnd::~CliFrontEnd() {
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}

void CliFrontEnd::start(const QStringList &messageBodies) {
    // One body per event-loop turn, so that a signal is seen between two large orders.
    if (!messageBodies.isEmpty()) {
        const QVariant body(messageBodies.first());
        // A line that is no download order is an order that could not be queued, not one to pass over.
        if (protocol::orderTextFromPageMessage(QLatin1String(pageMessageHandlerName), body)) {
            m_intake.takePageMessage(QLatin1String(pageMessageHandlerName), body);
        } else {
            ++m_unreadableOrders;
            protocol::ConsoleLog::writeLine(
                QStringLiteral("error : a line of the orders is no download order"));
        }
        const QStringList rest = messageBodies.mid(1);
        QTimer::singleShot(0, this, [this, rest] {
            if (!m_finished)
                start(rest);
        });
        return;
    }
    m_feeding = false;

    if (m_intake.outstandingLookups() == 0 && m_manager.downloadInfo.isEmpty()) {
        protocol::ConsoleLog::writeLine(QStringLiteral("nothing to download"));
        sayFailedOrders(failedOrders());
        m_finished = true;
        QCoreApplication::exit(failedOrders() > 0 ? 1 : 0);
        return;
    }
    const bool anyPending = std::any_of(m_manager.downloadInfo.begin(), m_manager.downloadInfo.end(),
                                        [](const DownloadFileInfo &item) { return isPending(item.status); });
    // The restored queue runs even when no order brings anything new.
    if (!m_manager.isDownloading() && (anyPending || m_intake.outstandingLookups() == 0))
        m_manager.startNextDownload();
}

void CliFrontEnd::showDownloadsComplete(qsizetype failedCount) {
    protocol::ConsoleLog::writeLine(AlertTexts::downloadsCompleteText(failedCount));
    // The same summary the queue screen shows under its table.
    protocol::ConsoleLog::writeLine(QueueCounts::of(m_manager.downloadInfo.items()).text());
    for (const DownloadFileInfo &item : m_manager.downloadInfo) {
        if (item.status == DownloadStatus::ITEM_STATE_ERROR)
            protocol::ConsoleLog::writeLine(describeWithPath(item));
    }
}

void CliFrontEnd::onUpdate(const DownloadTableViewUpdateData &update) {
    const qsizetype index = m_manager.indexOfFile(update.fileIdx);
    if (index < 0)
        return;
    const QString line = describe(m_manager.downloadInfo[index]);
    const bool progressOnly = !update.updateColumns.contains(DownloadTableViewColumns::Status);
    // On a terminal progress rewrites one line; state changes stay in the scroll-back.
    if (m_interactive && progressOnly)
        protocol::ConsoleLog::redrawLine(line);
    else
        protocol::ConsoleLog::writeLine(line);
}

void CliFrontEnd::finishWhenIdle() {
    if (m_finished || m_feeding || m_manager.isDownloading() || m_intake.outstandingLookups() > 0)
        return;
    m_finished = true;
    // The queue is written once the loop has ended, as on every other way out of it.
    const bool allComplete = std::all_of(
        m_manager.downloadInfo.begin(), m_manager.downloadInfo.end(),
        [](const DownloadFileInfo &item) { return item.status == DownloadStatus::ITEM_STATE_COMPLETE; });
    sayFailedOrders(failedOrders());
    QCoreApplication::exit(allComplete && failedOrders() == 0 ? 0 : 1);
}

void CliFrontEnd::onSignal() {
    char byte = 0;
    [[maybe_unused]] const ssize_t ignored = ::read(signalPipe[0], &byte, 1);
    if (m_finished)
        return;
    m_finished = true;
    protocol::ConsoleLog::writeLine(QStringLiteral("stopped; the queue is saved"));
    // Stopping stores the queue at once.
    m_manager.stopCurrentDownload();
    QCoreApplication::exit(128 + byte);
}

void CliFrontEnd::printQueue(const QList<DownloadFileInfo> &queue) {
    if (queue.isEmpty()) {
        protocol::ConsoleLog::writeLine(QStringLiteral("the download queue is empty"));
        return;
    }
    for (const DownloadFileInfo &item : queue)
        protocol::ConsoleLog::writeLine(describeWithPath(item));
}

} // namespace cli
