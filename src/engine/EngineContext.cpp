/*
 * Builds the engine's parts, connects them and shuts them down in order. Construction resolves the
 * installation settings from the command line and the settings folder, then hands service,
 * settings and persistence to the manager. launch loads the stored state, and enableFastDownload
 * adds the grid client as an optional second way to transfer. The destructor detaches that client
 * and writes a pending save before the members go.
 */
#include "engine/EngineContext.h"

#include "engine/EngineLog.h"
#include "protocol/AES256Cryption.h"
#include "transfer/DownloadGridClient.h"
#include "transfer/DownloadHttpClient.h"
#include "transfer/GridLibrary.h"

namespace engine {

using protocol::AES256Cryption;
using protocol::ServiceEndpoints;
using transfer::DownloadGridClient;
using transfer::GridLibrary;

namespace {

InstallationSettings resolvedInstallation(const InstallationSettings::Overrides &commandLine,
                                          const SettingsStore &settings) {
    return InstallationSettings::resolve(commandLine, settings.configDir());
}

} // namespace

// Members are built in the order the header declares them, whatever the order here; `installation`
// reads `settings`, and the later ones read both, so the declarations must keep that order.
EngineContext::EngineContext(const InstallationSettings::Overrides &commandLine, const QString &configDir)
    : settings(configDir), installation(resolvedInstallation(commandLine, settings)),
      service(ServiceEndpoints{installation.serviceRoot, installation.serviceWebHost}),
      persistence(settings.queueFilePath(),
                  AES256Cryption(installation.cipherKeyHex, installation.cipherIvHex)),
      manager(&service, &settings, &persistence, nullptr), intake(manager, service),
      m_storeLock(settings.configDir() + QStringLiteral("/queue.lock")) {}

EngineContext::~EngineContext() {
    // The manager must not reach the grid client while both go away.
    manager.setGridDownClient(nullptr);
    // A save still asked for is written while this process holds the store, before the next one reads it.
    if (manager.saveScheduled())
        manager.saveDownloadQueueNow();
}

EngineContext::StoreClaim EngineContext::claimStore() {
    // A problem with the settings is reported first, because the lock file lies in their folder.
    if (!settings.problem().isEmpty())
        return {StoreClaim::Failed, settings.problem()};
    return m_storeLock.claim();
}

void EngineContext::launch() {
    manager.loadDownloadSettings();
    manager.restoreDownloadQueue();
    manager.httpDownClient().setIdleTimeout(installation.idleTimeoutMs);
}

void EngineContext::enableFastDownload() {
    QString problem;
    m_gridLibrary = GridLibrary::load(installation.gridLibraryPath, &problem);
    // Without the library no client is set; the reason is logged only if the manager has grid
    // download switched on.
    if (!m_gridLibrary) {
        if (manager.useGridDownload())
            qCWarning(engine::lcEngine, "fast download is not available, using HTTP: %s",
                      qUtf8Printable(problem));
        return;
    }
    // The client uses the library by reference. It is declared after it in the class and so is
    // destroyed first.
    m_gridClient = std::make_unique<DownloadGridClient>(*m_gridLibrary);
    m_gridClient->setActionDelegate(&manager);
    m_gridClient->setIdleTimeout(installation.idleTimeoutMs);
    manager.setGridDownClient(m_gridClient.get());
}

} // namespace engine
