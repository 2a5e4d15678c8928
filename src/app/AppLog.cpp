#include "app/AppLog.h"

namespace app {

Q_LOGGING_CATEGORY(lcApp, "tessarinx.app")

} // namespace app
