// The commit of a chunk migration on the config servers, as the donor's
// moveChunk runs it once the recipient has committed: the applyOps with its
// precondition, and the decision what its failure means. Called on the
// command's thread with no lock held.
#pragma once

#include <chrono>
#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/client/chunk_version.h"
#include "telvo/client/connection_string.h"

namespace telvo {

class DBClientBase;

// The version of conn's chunk of ns with the highest "lastmod" (0|0 when
// there is none).
ChunkVersion highestChunkVersion(DBClientBase& conn, const std::string& ns);

// The exit code of a donor that cannot confirm its commit on the config
// servers.
constexpr int kExitMigrationCommitUnknown = 5;

// Whether a failed commit (its reply commitResult, or the text of the
// exception it raised) was a refusal of its precondition that no config
// server of configLoc applied: none holds nextVersion, the highest version
// the commit writes, as the highest chunk version of ns. Such a commit
// applied nothing, so the migration failed for certain. Reads each config
// server once; false when any read fails.
bool commitRefusedByEveryConfigServer(const ConnectionString& configLoc,
                                      const std::string& ns,
                                      const ChunkVersion& nextVersion,
                                      const BSONObj& commitResult,
                                      const std::string& exceptionText);

enum class MigrationCommitOutcome {
    // The config servers hold the new owner and versions.
    kCommitted,
    // Nothing reached a config server (code 13104).
    kNotSent,
    // Every config server refused the commit's precondition and still holds
    // the versions of before.
    kRefused,
};

// Runs the commit cmd (applyOps with its precondition) on the config
// servers' "config" database, errmsg getting the failure. An outcome it
// cannot decide at once is read again from the config servers after
// confirmDelay: nextVersion as the collection's highest version confirms
// the commit; anything else, or a failed read, ends the process with
// kExitMigrationCommitUnknown after the "TERMINATING" line.
MigrationCommitOutcome commitMigrationOnConfigServers(const ConnectionString& configLoc,
                                                      const std::string& ns,
                                                      const BSONObj& cmd,
                                                      const ChunkVersion& nextVersion,
                                                      std::string& errmsg,
                                                      std::chrono::milliseconds confirmDelay = std::chrono::seconds(10));

}  // namespace telvo
