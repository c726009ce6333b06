// The commands through which a recipient pulls a migrating chunk from its
// donor: _migrateClone (the chunk's documents, batch by batch) and
// _transferMods (the changes since the migration began). Both answer from
// the process's donor state for whatever migration is active there, on the
// admin database, to internal peers of the cluster only.
#include <string>
#include <vector>

#include "telvo/s/shard/chunk_command_helper.h"
#include "telvo/s/shard/migrate_donor.h"

namespace telvo {
namespace {

class InitialCloneCommand final : public ChunkCommandHelper {
public:
    InitialCloneCommand() : ChunkCommandHelper("_migrateClone") {}
    bool run(const std::string&, BSONObj&, int, std::string& errmsg, BSONObjBuilder& result, bool) override {
        return migrateFromStatus().nextCloneBatch(errmsg, result);
    }
};

class TransferModsCommand final : public ChunkCommandHelper {
public:
    TransferModsCommand() : ChunkCommandHelper("_transferMods") {}
    bool run(const std::string&, BSONObj&, int, std::string& errmsg, BSONObjBuilder& result, bool) override {
        return migrateFromStatus().nextModsBatch(errmsg, result);
    }
};

InitialCloneCommand initialCloneCommand;
TransferModsCommand transferModsCommand;

}  // namespace
}  // namespace telvo
