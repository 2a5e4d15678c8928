#include "engine/EngineContext.h"

#include "engine/EngineLog.h"
#include "protocol/AES256Cryption.h"
#include "transfer/DownloadGridClient.h"
#include "transfer/DownloadHttpClient.h"
#include "transfer/GridLibrary.h"

#include <cerrno>
#include <cstring>

namespace engine {

using protocol::AES256Cryption;
using protocol::ServiceEndpoints;
using transfer::DownloadGridClient;
using transfer::GridLibrary;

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
      service(ServiceEndpoints{installation.serviceRoot, installation.serviceWebHost}),
      persistence(settings.queueFilePath()), manager(&service, &settings, &persistence, nullptr),
      intake(manager, service), m_storeLock(settings.configDir() + QStringLiteral("/queue.lock")) {}

EngineContext::~EngineContext() {
    // The manager must not reach the grid client while both go away.
    manager.setGridDownClient(nullptr);
    // A save still asked for is written while this process holds the store, before the next one reads it.
    if (manager.saveScheduled())
        manager.saveDownloadQueueNow();
}

EngineContext::StoreClaim EngineContext::claimStore() {
    m_storeLock.setStaleLockTime(0); // a lock whose process is gone is taken over at once
    errno = 0;
    if (m_storeLock.tryLock(0))
        return {StoreClaim::Claimed, {}};
    if (m_storeLock.error() == QLockFile::LockFailedError)
        return {StoreClaim::HeldElsewhere, {}};
    // A full or read-only folder: QLockFile leaves the system's reason in errno.
    QString why = QStringLiteral("unknown error");
    if (const int code = errno; code != 0)
        why = QString::fromLocal8Bit(std::strerror(code));
    else if (m_storeLock.error() == QLockFile::PermissionError)
        why = QStringLiteral("permission denied");
    return {StoreClaim::Failed,
            QStringLiteral("error : the lock file %1 of the download queue cannot be created: %2")
                .arg(m_storeLock.fileName(), why)};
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
            qCWarning(engine::lcEngine, "fast download is not available, using HTTP: %s",
                      qUtf8Printable(problem));
        return;
    }
    m_gridClient = std::make_unique<DownloadGridClient>(*m_gridLibrary);
    m_gridClient->setActionDelegate(&manager);
    m_gridClient->setIdleTimeout(idleTimeoutMs());
    manager.setGridDownClient(m_gridClient.get());
}

} // namespace engine
