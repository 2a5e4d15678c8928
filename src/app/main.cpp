#include "app/AppDelegate.h"
#include "ui/Fonts.h"
#include "ui/IconTheme.h"
#include "ui/QtTranslations.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QIcon>

#include <unistd.h>

int main(int argc, char *argv[]) {
    // The web engine's sandbox cannot start as root; users are not root, so it stays on for them.
    if (::geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("TessarinX"));
    QApplication::setApplicationVersion(QStringLiteral(TESSARINX_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("tessarinx"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/app/tessarinx.svg")));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Desktop client of the Tessarin download service."));
    parser.addHelpOption();
    parser.addVersionOption();
    InstallationSettings::addCommandLineOptions(parser);
    parser.process(app);

    installQtTranslations(app);
    applyKoreanFont(app);
    applyIconThemeFallback();

    AppDelegate::Options options;
    options.service = InstallationSettings::fromCommandLine(parser);
    AppDelegate delegate(options);
    if (!delegate.applicationDidFinishLaunching())
        return 0;
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, &AppDelegate::applicationWillTerminate);
    return QApplication::exec();
}
