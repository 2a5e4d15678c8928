#pragma once

#include <QLoggingCategory>

namespace ui {

// The console lines of the queue screen and the settings sheet ("tessarinx.ui"; see protocol::ConsoleLog).
Q_DECLARE_LOGGING_CATEGORY(lcUi)

} // namespace ui
