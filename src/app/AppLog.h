#pragma once

#include <QLoggingCategory>

namespace app {

// The console lines of the application ("tessarinx.app"; see protocol::ConsoleLog).
Q_DECLARE_LOGGING_CATEGORY(lcApp)

} // namespace app
