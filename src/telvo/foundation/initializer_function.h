// InitializerFunction: one start-up step, a callable that receives the run's
// context and returns OK or the failure that stops the run. May be empty.
#pragma once

#include <functional>

#include "telvo/foundation/status.h"

namespace telvo {

class InitializerContext;

using InitializerFunction = std::function<Status(InitializerContext*)>;

}  // namespace telvo
