#include "protocol/ConsoleLog.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

// Every test runs with a Qt event loop available on the main thread, as the engine expects, and with
// the console lines written as the front-ends write them.
int main(int argc, char **argv) {
    protocol::ConsoleLog::install();
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
