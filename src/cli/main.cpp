/*
 * Runs the download engine from the command line. Options are checked first, and listing the queue
 * ends the run before the store is claimed. Every other run claims the store, launches the engine,
 * applies the stored options, reads the orders in full and hands them to the front-end inside the
 * event loop. The loop's exit code becomes the program's, after a last save of the queue.
 */
#include "cli/CliFrontEnd.h"
#include "cli/CliLog.h"

#include "engine/DownloadManager.h"
#include "engine/EngineContext.h"
#include "protocol/ConsoleLog.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTimer>

using cli::CliFrontEnd;
using engine::DownloadFileInfo;
using engine::DownloadManager;
using engine::EngineContext;
using engine::InstallationSettings;

namespace {

// An empty path means standard input, which is read to its end before anything is returned. When
// opening fails, ok is false and the list is empty; an empty list with ok true just means there
// were no orders.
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
        // Trimming also removes the line ending, so blank lines are dropped here and never count
        // as unreadable orders.
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (!line.isEmpty())
            bodies.append(line);
    }
    return bodies;
}

} // namespace

int main(int argc, char *argv[]) {
    protocol::ConsoleLog::install();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tessarinx-cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TESSARINX_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Downloads the orders of the Tessarin service without a window.\n"
        "Reads bridge message bodies (one per line) from FILE or standard input and runs the queue."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption downloadDir(QStringLiteral("download-dir"),
                                         QStringLiteral("Set and store the download folder."),
                                         QStringLiteral("DIR"));
    const QCommandLineOption fastDownload(QStringLiteral("fast-download"),
                                          QStringLiteral("Set and store fast download (on or off)."),
                                          QStringLiteral("on|off"));
    const QCommandLineOption orders(
        QStringLiteral("orders"), QStringLiteral("Read message bodies from FILE instead of standard input."),
        QStringLiteral("FILE"));
    const QCommandLineOption list(QStringLiteral("list"), QStringLiteral("List the stored queue and exit."));
    InstallationSettings::addCommandLineOptions(parser);
    parser.addOptions({downloadDir, fastDownload, orders, list});
    parser.process(app);

    // Checked before the engine is created, so a mistyped value ends with code 2 and changes no
    // setting.
    bool fastOn = true;
    if (parser.isSet(fastDownload)) {
        const QString value = parser.value(fastDownload).toLower();
        if (value != QLatin1String("on") && value != QLatin1String("off")) {
            qCCritical(cli::lcCli, "--fast-download takes on or off");
            return 2;
        }
        fastOn = value == QLatin1String("on");
    }

    EngineContext context(InstallationSettings::fromCommandLine(parser));
    DownloadManager &manager = context.manager;

    if (parser.isSet(list)) {
        // Only reads: the stored queue is whole at any moment, whoever holds the store.
        QList<DownloadFileInfo> stored;
        context.persistence.restoreDownloadQueue(stored);
        CliFrontEnd::printQueue(stored);
        return 0;
    }
    // The store is claimed before anything reads or writes the queue or the settings.
    const EngineContext::StoreClaim claim = context.claimStore();
    // Has its own exit code, 3, so that a script can tell a busy queue from the errors that end
    // with 2.
    if (claim.outcome == EngineContext::StoreClaim::HeldElsewhere) {
        qCCritical(cli::lcCli,
                   "TessarinX is already running with this download queue; it keeps the queue meanwhile.");
        return 3;
    }
    if (claim.outcome == EngineContext::StoreClaim::Failed) {
        qCCritical(cli::lcCli, "%s", qUtf8Printable(claim.reason));
        return 2;
    }
    context.launch();
    if (parser.isSet(downloadDir)) {
        // Stored as an absolute path, because a relative one would point elsewhere on a later run:
        // "files" given in /srv becomes /srv/files.
        const QString dir = QDir(parser.value(downloadDir)).absolutePath();
        QDir().mkpath(dir);
        manager.setDefaultBaseDownloadPath(dir);
    }
    if (parser.isSet(fastDownload))
        manager.setUseGridDownload(fastOn);

    context.enableFastDownload();

    bool readable = false;
    const QStringList bodies = readMessageBodies(parser.value(orders), readable);
    if (!readable) {
        qCCritical(cli::lcCli, "cannot read orders from %s", qUtf8Printable(parser.value(orders)));
        return 2;
    }

    // Declared after the context and so destroyed before it, while the manager and intake it
    // refers to still exist.
    CliFrontEnd frontEnd(manager, context.intake);
    manager.setCompletionAlert(&frontEnd);
    // Started from the event loop, so that an early end can leave it.
    QTimer::singleShot(0, &frontEnd, [&frontEnd, &bodies] { frontEnd.start(bodies); });
    // Blocks until the front-end ends the loop, which keeps bodies alive for the lambda that
    // refers to it. A signal gives 128 plus its number, so Ctrl-C (2) returns 130 and SIGTERM (15)
    // returns 143.
    const int code = app.exec();
    // However the loop was left, the queue is written here, once.
    manager.saveDownloadQueueNow();
    return code;
}
