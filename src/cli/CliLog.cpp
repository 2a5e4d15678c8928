#include "cli/CliLog.h"

namespace cli {

Q_LOGGING_CATEGORY(lcCli, "tessarinx.cli")

} // namespace cli
