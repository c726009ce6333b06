// The internal-security record: the user that stands for the cluster's own
// processes ("__system" of database "local", every action on every
// resource) and the parameters with which this process authenticates as
// it. The user is created by the start-up initializer
// "SetupInternalSecurityUser", holds one reference that is never released,
// and lives for the whole process; the key file gives it its credentials.
//
// Written on the start-up thread before connections are served; read-only
// afterwards.
#pragma once

#include "telvo/bson/bsonobj.h"

namespace telvo {

class User;

struct InternalSecurity {
    User* user = nullptr;
    BSONObj authParams;
};

extern InternalSecurity internalSecurity;

// The name of the internal user.
inline constexpr const char* kInternalUserName = "__system";
inline constexpr const char* kInternalUserDb = "local";

}  // namespace telvo
