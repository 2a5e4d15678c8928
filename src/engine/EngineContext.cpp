#include "engine/EngineContext.h"

#include "protocol/AES256Cryption.h"
#include "transfer/DownloadGridClient.h"
#include "transfer/DownloadHttpClient.h"
#include "transfer/GridLibrary.h"

#include <cstdio>

namespace {

// How long a transfer may receive nothing before it counts as failed.
int idleTimeoutMs() {
    const int idleSeconds = qEnvironmentVariableIntValue("TESSARINX_IDLE_TIMEOUT");
    return idleSeconds > 0 ? idleSeconds * 1000 : 60000;
}

InstallationSettings resolvedInstallation(const InstallationSettings::Overrides &commandLine,
                                          const SettingsStore &settings) {
    InstallationSettings installation = InstallationSettings::resolve(commandLine, settings.configDir());
    AES256Cryption::configure(installation.cipherKeyHex, installation.cipherIvHex);
    return installation;
}

} // namespace

EngineContext::EngineContext(const InstallationSettings::Overrides &commandLine, const QString &configDir)
    : settings(configDir), installation(resolvedInstallation(commandLine, settings)),
      service(&network, ServiceEndpoints{installation.serviceRoot, installation.serviceWebHost}),
      persistence(settings.queueFilePath()),
      manager(&service, &settings, &persistence, nullptr),
      m_storeLock(settings.configDir() + QStringLiteral("/queue.lock")) {}

EngineContext::~EngineContext() {
    // The manager must not reach the grid client while both go away.
    manager.setGridDownClient(nullptr);
}

bool EngineContext::claimStore() {
    m_storeLock.setStaleLockTime(0); // a lock whose process is gone is taken over at once
    return m_storeLock.tryLock(0);
}

void EngineContext::launch() {
    manager.loadDownloadSettings();
    manager.restoreDownloadQueue();
    manager.httpDownClient().setIdleTimeout(idleTimeoutMs());
}

void EngineContext::enableFastDownload() {
    QString problem;
    m_gridLibrary = GridLibrary::load(&problem);
    if (!m_gridLibrary) {
        if (manager.useGridDownload())
            std::fprintf(stderr, "fast download is not available, using HTTP: %s\n", qPrintable(problem));
        return;
    }
    m_gridClient = std::make_unique<DownloadGridClient>(*m_gridLibrary);
    m_gridClient->setActionDelegate(&manager);
    m_gridClient->setIdleTimeout(idleTimeoutMs());
    manager.setGridDownClient(m_gridClient.get());
}
