// ChunkCommandHelper: what the internal commands of a chunk migration share,
// on both the donor's side (_migrateClone, _transferMods) and the
// recipient's (_recvChunkStart, _recvChunkStatus, _recvChunkCommit,
// _recvChunkAbort): accepted only on "admin", only on a primary, only from
// a client with the internal action on the cluster, and run without a lock
// of the dispatcher (each takes its own). A command object is made once, as
// a static object, and keeps no state.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "telvo/db/auth/action_type.h"
#include "telvo/db/auth/privilege.h"
#include "telvo/db/auth/resource_pattern.h"
#include "telvo/db/commands/commands.h"

namespace telvo {

class ChunkCommandHelper : public Command {
public:
    explicit ChunkCommandHelper(StringData name) : Command(name, {.lock = LockType::kNone, .adminOnly = true}) {}

    void help(std::ostream& help) const override {
        help << "internal";
    }
    void addRequiredPrivileges(const std::string&, const BSONObj&, std::vector<Privilege>* out) override {
        out->push_back(Privilege(ResourcePattern::forClusterResource(), ActionType::internal));
    }
};

}  // namespace telvo
