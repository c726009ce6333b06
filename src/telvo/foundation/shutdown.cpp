/*
 * Defines the exit counter, constant-initialized so static constructors already see zero.
 */
#include "telvo/foundation/shutdown.h"

namespace telvo {

std::atomic<std::uint32_t> exitCallCount{0};

}  // namespace telvo
