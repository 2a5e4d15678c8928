#pragma once

#include <QString>

namespace protocol {

// The console of both front-ends. Every layer writes its lines through its own logging category
// ("tessarinx.engine", "tessarinx.transfer", ...); the handler installed here writes such a line exactly
// as given, without Qt's prefix: information on standard output, warnings and errors on standard error,
// each line flushed at once so the two streams keep their order on a terminal or in a pipe. Lines of
// other categories (Qt's own) keep Qt's formatting. QT_LOGGING_RULES switches a category off. It sits
// in the lowest layer so that every layer above, both front-ends and the tests share the one console.
//
// The command-line front-end's own output (its item lines and the progress line it redraws in place)
// goes through writeLine and redrawLine, under the same lock, so a log line never runs into a half-drawn
// progress line: the progress line is wiped before anything else is written.
class ConsoleLog {
public:
    static void install();

    // One line of the program's output on standard output.
    static void writeLine(const QString &text);
    // Replaces the progress line at the end of a terminal's standard output; it stays without a newline.
    static void redrawLine(const QString &text);
};

} // namespace protocol
