#include "protocol/ConsoleLog.h"

#include <QApplication>
#include <gtest/gtest.h>

#include <unistd.h>

// Widget and web-engine tests run without a display unless one is given; the web engine's sandbox
// cannot start as root, so it is turned off only then.
int main(int argc, char **argv) {
    protocol::ConsoleLog::install();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-background-networking --no-first-run");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
