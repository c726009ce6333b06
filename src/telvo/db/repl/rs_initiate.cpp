/*
 * The membership check here returns at once, leaving the result builder untouched.
 */
#include "telvo/db/repl/rs_initiate.h"

namespace telvo {

void checkMembersReachable(const ReplSetConfig&, BSONObjBuilder&, bool) {}

}  // namespace telvo
