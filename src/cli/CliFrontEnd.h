#pragma once

#include "engine/DownloadManager.h"
#include "engine/OrderIntake.h"

#include <QElapsedTimer>
#include <QObject>
#include <QStringList>

class QSocketNotifier;

namespace cli {

// The engine without a window: hands page message bodies to the intake, runs the queue (the restored
// one too), shows progress lines and ends when nothing is pending. Exit code 0 when every item is
// complete and every order was looked up and queued.
class CliFrontEnd : public QObject, public engine::CompletionAlert {
    Q_OBJECT
public:
    CliFrontEnd(engine::DownloadManager &manager, engine::OrderIntake &intake, QObject *parent = nullptr);
    ~CliFrontEnd() override;

    // Starts with these bridge message bodies; the event loop's exit code tells how it ended.
    void start(const QStringList &messageBodies);

    void showDownloadsComplete(qsizetype failedCount) override;

    static void printQueue(const QList<engine::DownloadFileInfo> &queue);

private:
    void onUpdate(const engine::DownloadTableViewUpdateData &update);
    void finishWhenIdle();
    // Orders of the run that could not be looked up, queued or read.
    int failedOrders() const { return m_intake.failedOrders() + m_unreadableOrders; }
    void onSignal();

    engine::DownloadManager &m_manager;
    engine::OrderIntake &m_intake;
    QSocketNotifier *m_signalNotifier = nullptr;
    bool m_interactive = false;
    bool m_finished = false;
    int m_unreadableOrders = 0; // lines of the orders that are no download order
    // The message bodies are still being handed over.
    bool m_feeding = true;
};

} // namespace cli
