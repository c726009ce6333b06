#include "telvo/db/operation/op_counters.h"

namespace telvo {

OpCounters globalOpCounters;

}  // namespace telvo
