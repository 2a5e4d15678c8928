/*
 * Defines the logging category through which the engine's console lines pass.
 */
#include "engine/EngineLog.h"

namespace engine {

Q_LOGGING_CATEGORY(lcEngine, "tessarinx.engine")

} // namespace engine
