/*
 * Starts the desktop application. The command line is looked at twice: once before any window
 * system is needed, to answer help and version, and again in full once the application object
 * exists. Translations, font and icons are then set up before the delegate launches, and the event
 * loop runs only if that launch succeeds.
 */
#include "app/AppDelegate.h"
#include "protocol/ConsoleLog.h"
#include "ui/Fonts.h"
#include "ui/IconTheme.h"
#include "ui/QtTranslations.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QIcon>

#include <unistd.h>

using app::AppDelegate;
using engine::InstallationSettings;
using ui::applyIconThemeFallback;
using ui::applyKoreanFont;
using ui::installQtTranslations;

int main(int argc, char *argv[]) {
    protocol::ConsoleLog::install();
    // The web engine's sandbox cannot start as root; users are not root, so it stays on for them.
    if (::geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QApplication::setApplicationName(QStringLiteral("TessarinX"));
    QApplication::setApplicationVersion(QStringLiteral(TESSARINX_VERSION));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Desktop client of the Tessarin download service."));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    InstallationSettings::addCommandLineOptions(parser);
    // --help and --version answer before the window system is reached, so they need no display.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    // parse() only reports failure, so a bad option falls through to process() below, which prints
    // the error and exits. showHelp() and showVersion() end the process themselves.
    if (parser.parse(arguments) && (parser.isSet(help) || parser.isSet(version))) {
        const QCoreApplication console(argc, argv); // names the program in the usage line
        parser.isSet(help) ? parser.showHelp() : parser.showVersion();
    }

    // Takes effect only when set before the QApplication is constructed.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QApplication::setDesktopFileName(QStringLiteral("org.example.tessarinx"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/app/tessarinx.svg")));
    parser.process(app);

    installQtTranslations(app);
    applyKoreanFont(app);
    applyIconThemeFallback();

    AppDelegate::Options options;
    options.service = InstallationSettings::fromCommandLine(parser);
    AppDelegate delegate(options);
    // No event loop is entered in this case; the exit code separates a failed launch (1) from one
    // that simply ended early (0).
    if (!delegate.applicationDidFinishLaunching())
        return delegate.launchFailed() ? 1 : 0;
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, &AppDelegate::applicationWillTerminate);
    return QApplication::exec();
}
