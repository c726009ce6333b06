/*
 * Taking a new configuration here returns at once, leaving it unchanged.
 */
#include "telvo/db/repl/rs.h"

namespace telvo {

void ReplSetImpl::haveNewConfig(ReplSetConfig&, bool) {}

}  // namespace telvo
