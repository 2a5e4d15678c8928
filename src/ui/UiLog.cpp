#include "ui/UiLog.h"

namespace ui {

Q_LOGGING_CATEGORY(lcUi, "tessarinx.ui")

} // namespace ui
