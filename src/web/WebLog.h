#pragma once

#include <QLoggingCategory>

namespace web {

// The console lines of the web front ("tessarinx.web"; see protocol::ConsoleLog).
Q_DECLARE_LOGGING_CATEGORY(lcWeb)

} // namespace web
