#include "cli/CliFrontEnd.h"

#include "engine/DownloadManager.h"
#include "engine/InstallationSettings.h"
#include "engine/QueuePersistence.h"
#include "engine/SettingsStore.h"
#include "protocol/AES256Cryption.h"
#include "protocol/ServiceClient.h"
#include "transfer/DownloadGridClient.h"
#include "transfer/DownloadHttpClient.h"
#include "transfer/GridLibrary.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QTimer>

#include <cstdio>

namespace {

QStringList readMessageBodies(const QString &ordersPath, bool &ok) {
    QFile file;
    if (ordersPath.isEmpty()) {
        ok = file.open(stdin, QIODevice::ReadOnly);
    } else {
        file.setFileName(ordersPath);
        ok = file.open(QIODevice::ReadOnly);
    }
    QStringList bodies;
    if (!ok)
        return bodies;
    // Bodies are percent-encoded ASCII; one per line.
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (!line.isEmpty())
            bodies.append(line);
    }
    return bodies;
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tessarinx-cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TESSARINX_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Downloads the orders of the Tessarin service without a window.\n"
        "Reads bridge message bodies (one per line) from FILE or standard input and runs the queue."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption serviceHost(QStringLiteral("service-host"),
                                         QStringLiteral("Origin of the service's client endpoints."),
                                         QStringLiteral("URL"));
    const QCommandLineOption serviceRoot(QStringLiteral("service-root"),
                                         QStringLiteral("Origin of the service's home page."), QStringLiteral("URL"));
    const QCommandLineOption downloadDir(QStringLiteral("download-dir"),
                                         QStringLiteral("Set and store the download folder."), QStringLiteral("DIR"));
    const QCommandLineOption fastDownload(QStringLiteral("fast-download"),
                                          QStringLiteral("Set and store fast download (on or off)."),
                                          QStringLiteral("on|off"));
    const QCommandLineOption orders(QStringLiteral("orders"),
                                    QStringLiteral("Read message bodies from FILE instead of standard input."),
                                    QStringLiteral("FILE"));
    const QCommandLineOption list(QStringLiteral("list"), QStringLiteral("List the stored queue and exit."));
    parser.addOptions({serviceHost, serviceRoot, downloadDir, fastDownload, orders, list});
    parser.process(app);

    bool fastOn = true;
    if (parser.isSet(fastDownload)) {
        const QString value = parser.value(fastDownload).toLower();
        if (value != QLatin1String("on") && value != QLatin1String("off")) {
            std::fputs("--fast-download takes on or off\n", stderr);
            return 2;
        }
        fastOn = value == QLatin1String("on");
    }

    SettingsStore settings;
    const InstallationSettings installation = InstallationSettings::resolve(
        {parser.value(serviceRoot), parser.value(serviceHost)}, settings.configDir());
    AES256Cryption::configure(installation.cipherKeyHex, installation.cipherIvHex);

    QNetworkAccessManager network;
    ServiceClient service(&network, ServiceEndpoints{installation.serviceRoot, installation.serviceWebHost});
    QueuePersistence persistence(settings.queueFilePath());
    DownloadManager manager(&network, &service, &settings, &persistence, nullptr);
    manager.loadDownloadSettings();
    manager.restoreDownloadQueue();
    // How long a transfer may receive nothing before it counts as failed.
    if (const int idleSeconds = qEnvironmentVariableIntValue("TESSARINX_IDLE_TIMEOUT"); idleSeconds > 0)
        manager.httpDownClient().setIdleTimeout(idleSeconds * 1000);

    if (parser.isSet(list)) {
        CliFrontEnd::printQueue(manager.downloadInfo);
        return 0;
    }
    if (parser.isSet(downloadDir)) {
        const QString dir = QDir(parser.value(downloadDir)).absolutePath();
        QDir().mkpath(dir);
        manager.setDefaultBaseDownloadPath(dir);
    }
    if (parser.isSet(fastDownload))
        manager.setUseGridDownload(fastOn);

    // Fast download needs the grid library; without it every item goes over HTTP.
    QString gridProblem;
    const std::unique_ptr<GridLibrary> gridLibrary = GridLibrary::load(&gridProblem);
    std::unique_ptr<DownloadGridClient> gridClient;
    if (gridLibrary) {
        gridClient = std::make_unique<DownloadGridClient>(*gridLibrary);
        gridClient->setActionDelegate(&manager);
        manager.setGridDownClient(gridClient.get());
    } else if (manager.useGridDownload()) {
        std::fprintf(stderr, "fast download is not available, using HTTP: %s\n", qPrintable(gridProblem));
    }

    bool readable = false;
    const QStringList bodies = readMessageBodies(parser.value(orders), readable);
    if (!readable) {
        std::fprintf(stderr, "cannot read orders from %s\n", qPrintable(parser.value(orders)));
        return 2;
    }

    CliFrontEnd frontEnd(manager, service);
    manager.setCompletionAlert(&frontEnd);
    // Started from the event loop, so that an early end can leave it.
    QTimer::singleShot(0, &frontEnd, [&frontEnd, &bodies] { frontEnd.start(bodies); });
    const int code = app.exec();
    manager.saveDownloadQueue();
    return code;
}
