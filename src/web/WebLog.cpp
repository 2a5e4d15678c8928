#include "web/WebLog.h"

namespace web {

Q_LOGGING_CATEGORY(lcWeb, "tessarinx.web")

} // namespace web
