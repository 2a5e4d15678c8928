#pragma once

#include <QLoggingCategory>

namespace transfer {

// The console lines of the transfer clients ("tessarinx.transfer"; see protocol::ConsoleLog).
Q_DECLARE_LOGGING_CATEGORY(lcTransfer)

} // namespace transfer
