#pragma once

#include "engine/DownloadManager.h"
#include "engine/InstallationSettings.h"
#include "engine/OrderIntake.h"
#include "engine/QueuePersistence.h"
#include "engine/SettingsStore.h"
#include "engine/StoreLock.h"
#include "protocol/ServiceClient.h"

#include <memory>

namespace transfer {
class DownloadGridClient;
class GridLibrary;
} // namespace transfer

namespace engine {

// The engine as the application and the command-line front-end run it: the settings store, the
// installation settings, the service, the stored queue, the manager and the intake of the
// page's orders, built in that order.
class EngineContext {
public:
    // `configDir` overrides the user's configuration folder (tests).
    explicit EngineContext(const InstallationSettings::Overrides &commandLine,
                           const QString &configDir = QString());
    ~EngineContext();

    EngineContext(const EngineContext &) = delete;
    EngineContext &operator=(const EngineContext &) = delete;

    // One process owns the stored queue at a time, through a lock file beside it.
    using StoreClaim = StoreLock::Claim;
    StoreClaim claimStore();

    // Loads the settings and restores the stored queue, before anything can show or save it.
    void launch();

    // Offers fast download when the grid library loads; otherwise says why on the console, once, and
    // every item goes over HTTP.
    void enableFastDownload();

    SettingsStore settings;
    const InstallationSettings installation;
    protocol::ServiceClient service;
    QueuePersistence persistence;
    DownloadManager manager;
    // Takes every order published on the manager's add channel.
    OrderIntake intake;

private:
    StoreLock m_storeLock;
    std::unique_ptr<transfer::GridLibrary> m_gridLibrary;
    std::unique_ptr<transfer::DownloadGridClient> m_gridClient;
};

} // namespace engine
