#pragma once

#include "engine/DownloadManager.h"
#include "engine/DownloadTexts.h"
#include "engine/OrderIntake.h"
#include "engine/QueuePersistence.h"
#include "engine/SettingsStore.h"
#include "protocol/AES256Cryption.h"
#include "protocol/ServiceClient.h"

#include <QObject>
#include <QTemporaryDir>

#include <memory>
#include <vector>

// A whole engine over real parts: a settings file and a stored queue in a temporary folder, a service
// client pointed at `serviceOrigin`, and a record of everything the manager publishes.
class EngineHarness : public engine::CompletionAlert {
public:
    static constexpr const char *keyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    static constexpr const char *ivHex = "f0e0d0c0b0a090807060504030201000";

    explicit EngineHarness(const QString &serviceOrigin) {
        protocol::AES256Cryption::configure(QLatin1String(keyHex), QLatin1String(ivHex));
        downloadDir = dir.path() + QStringLiteral("/downloads");
        settings = std::make_unique<engine::SettingsStore>(dir.path() + QStringLiteral("/config"));
        persistence = std::make_unique<engine::QueuePersistence>(settings->queueFilePath());
        service = std::make_unique<protocol::ServiceClient>(
            protocol::ServiceEndpoints{serviceOrigin, serviceOrigin});
        manager =
            std::make_unique<engine::DownloadManager>(service.get(), settings.get(), persistence.get(), this);
        manager->setDefaultBaseDownloadPath(downloadDir);
        intake = std::make_unique<engine::OrderIntake>(*manager, *service);
        manager->downloadUpdateSubject.subscribe(
            &receiver, [this](const engine::DownloadTableViewUpdateData &u) { updates.push_back(u); });
        manager->isDownloadChangedSubject.subscribe(&receiver, [this](bool on) { runEvents.push_back(on); });
    }

    void showDownloadsComplete(qsizetype failedCount) override {
        ++completionAlerts;
        completionText = engine::AlertTexts::downloadsCompleteText(failedCount);
        runEventsAtAlert = runEvents;
    }

    // A fresh manager over the same folder, as after a restart; a save still asked for is written first,
    // as the end of the process writes it.
    std::unique_ptr<engine::DownloadManager> restartedManager() {
        if (manager->saveScheduled())
            manager->saveDownloadQueueNow();
        auto restarted =
            std::make_unique<engine::DownloadManager>(service.get(), settings.get(), persistence.get(), this);
        restarted->loadDownloadSettings();
        restarted->restoreDownloadQueue();
        return restarted;
    }

    bool idle() const { return !manager->isDownloading(); }

    void enqueue(const engine::DownloadFileInfo &item) { manager->restoreItems({item}); }

    QTemporaryDir dir;
    QString downloadDir;
    std::unique_ptr<engine::SettingsStore> settings;
    std::unique_ptr<engine::QueuePersistence> persistence;
    std::unique_ptr<protocol::ServiceClient> service;
    std::unique_ptr<engine::DownloadManager> manager;
    std::unique_ptr<engine::OrderIntake> intake;
    QObject receiver;
    std::vector<engine::DownloadTableViewUpdateData> updates;
    std::vector<bool> runEvents;
    std::vector<bool> runEventsAtAlert;
    int completionAlerts = 0;
    QString completionText;
};

// A queue item for a file of the given number, saved under the harness's download folder.
inline engine::DownloadFileInfo queuedItem(const EngineHarness &engine, qint64 fileIndex, qint64 size,
                                           const QString &name = QString()) {
    engine::DownloadFileInfo item;
    item.fileName = name.isEmpty() ? QStringLiteral("file-%1.bin").arg(fileIndex) : name;
    item.fileDir = QStringLiteral("sub/");
    item.serverFileName = QStringLiteral("stored-%1").arg(fileIndex);
    item.localSavePath = engine.downloadDir + QStringLiteral("/sub/") + item.fileName;
    item.size = size;
    item.bbsIndex = 100 + fileIndex;
    item.fileIndex = fileIndex;
    item.userID = QStringLiteral("tester");
    item.userPW = QStringLiteral("secret");
    return item;
}
