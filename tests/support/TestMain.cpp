#include <QCoreApplication>
#include <gtest/gtest.h>

// Every test runs with a Qt event loop available on the main thread, as the engine expects.
int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
