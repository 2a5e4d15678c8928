/*
 * Holds the single definition of the logging category its header declares.
 */
#include "transfer/TransferLog.h"

namespace transfer {

Q_LOGGING_CATEGORY(lcTransfer, "tessarinx.transfer")

} // namespace transfer
