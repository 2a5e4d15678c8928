/*
 * Compares the exact bytes that reach stdout and stderr when log messages and output lines follow
 * a progress line. Each case is a function run with both streams captured, and each stream is
 * compared on its own. Every case ends with a finished line, so no progress line is left for the
 * next case to wipe.
 */
#include "protocol/ConsoleLog.h"

#include <QLoggingCategory>
#include <gtest/gtest.h>

// The console as a terminal shows it: a log line or an output line after the progress line wipes the
// progress line first, whichever stream the line goes to, and writes itself whole and unchanged.
namespace {

Q_LOGGING_CATEGORY(lcCheck, "tessarinx.check")

struct Shown {
    std::string out;
    std::string err;
};

// The two streams are captured apart, so the order between a wipe on stdout and a message on
// stderr is not checked.
template <typename Write> Shown shown(Write write) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    write();
    Shown result;
    result.err = testing::internal::GetCapturedStderr();
    result.out = testing::internal::GetCapturedStdout();
    return result;
}

TEST(ConsoleLog, EveryLineAfterTheProgressLineWipesItFirst) {
    using protocol::ConsoleLog;
    const struct {
        const char *name;
        void (*write)();
        Shown expected;
    } cases[] = {
        {"information",
         [] {
             ConsoleLog::redrawLine(QStringLiteral("전송중  12.5%"));
             qCInfo(lcCheck, "download file path : %s", "/받은 파일/a b.txt");
             // Expected without a wipe, because the line before it has already removed the
             // progress line.
             qCInfo(lcCheck, "size zero : ");
         },
         {"\r\033[K전송중  12.5%\r\033[Kdownload file path : /받은 파일/a b.txt\nsize zero : \n", ""}},
        {"warning",
         [] {
             ConsoleLog::redrawLine(QStringLiteral("전송중  50.0%"));
             // The wipe is expected on stdout, where the progress line stands, and only the
             // message on stderr.
             qCWarning(lcCheck, "error : %s", "Connection reset by peer");
         },
         {"\r\033[K전송중  50.0%\r\033[K", "error : Connection reset by peer\n"}},
        {"outputLine",
         [] {
             ConsoleLog::redrawLine(QStringLiteral("one"));
             ConsoleLog::redrawLine(QStringLiteral("two"));
             ConsoleLog::writeLine(QStringLiteral("완료  100.0%"));
             ConsoleLog::writeLine(QStringLiteral("다운로드가 완료되었습니다."));
         },
         {"\r\033[Kone\r\033[Ktwo\r\033[K완료  100.0%\n다운로드가 완료되었습니다.\n", ""}},
    };
    for (const auto &c : cases) {
        const Shown result = shown(c.write);
        EXPECT_EQ(result.out, c.expected.out) << c.name;
        EXPECT_EQ(result.err, c.expected.err) << c.name;
    }
}

} // namespace
