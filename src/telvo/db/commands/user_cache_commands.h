// The data server's side of authSchemaUpgrade that looks beyond this server:
// before the stored authorization data is upgraded on a replica-set member,
// every other member that is up must run this server's release series.
#pragma once

#include "telvo/foundation/status.h"

namespace telvo {

// OK on a server without a replica-set object. Otherwise asks every other
// configured member that is not known to be down for its buildInfo, all at
// once through the replication face, and refuses (RemoteValidationError)
// when an answering member reports no usable "version" or one of another
// release series. A member absent from the member list, down, unreachable or
// whose buildInfo fails is logged and skipped. A database exception while
// the members are gathered or asked is the result. Runs on the command's
// thread without a lock.
Status verifyMemberReleaseSeries();

}  // namespace telvo
