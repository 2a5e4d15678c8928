#pragma once

#include <QLoggingCategory>

namespace engine {

// The console lines of the queue engine ("tessarinx.engine"; see protocol::ConsoleLog).
Q_DECLARE_LOGGING_CATEGORY(lcEngine)

} // namespace engine
