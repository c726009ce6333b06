/*
 * Rollback here returns at once, without using the oplog reader.
 */
#include "telvo/db/repl/rs.h"

namespace telvo {

void ReplSetImpl::syncRollback(OplogReader&) {}

}  // namespace telvo
