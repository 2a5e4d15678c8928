#pragma once

#include <QLoggingCategory>

namespace cli {

// The console lines of the command-line front-end ("tessarinx.cli"; see protocol::ConsoleLog).
Q_DECLARE_LOGGING_CATEGORY(lcCli)

} // namespace cli
