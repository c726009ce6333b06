/*
 * Sends a migration's commit to the config servers and turns each way it can fail into a decision
 * the donor can act on. A success or a commit that was never sent is settled at once. A refusal
 * counts only after every config server has been read and none shows the new version. What is
 * still undecided waits, is read once more, and either proves committed or ends the process.
 */
#include <chrono>
#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/query.h"
#include "telvo/client/scoped_connection.h"
#include "telvo/db/storage/dbexit.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/time_support.h"
#include "telvo/logger/log.h"
#include "telvo/s/catalog/types/type_chunk.h"
#include "telvo/s/shard/migrate_commit.h"
#include "telvo/s/shard/migrate_timing.h"

namespace telvo {

// The descending sort makes the single document found the highest; without it findOne could return
// any chunk of ns.
ChunkVersion highestChunkVersion(DBClientBase& conn, const std::string& ns) {
    const BSONObj chunk = conn.findOne(ChunkType::ConfigNS,
                                       Query(BSONObjBuilder().append(ChunkType::ns.name(), ns).obj())
                                           .sort(BSONObjBuilder().append(ChunkType::legacyLastmod.name(), -1).obj()));
    return ChunkVersion::fromBSON(chunk, ChunkType::legacyLastmod.name());
}

bool commitRefusedByEveryConfigServer(const ConnectionString& configLoc,
                                      const std::string& ns,
                                      const ChunkVersion& nextVersion,
                                      const BSONObj& commitResult,
                                      const std::string& exceptionText) {
    const std::string refusal = "pre-condition failed";
    // The refusal arrives in one of two forms. A reply carries it as the exact errmsg; after an
    // exception the caller's substitute reply has "$err" instead, so the exception's text is
    // searched, where other words may surround it.
    const bool refused = commitResult.getField("errmsg").str() == refusal ||
                         exceptionText.find(refusal) != std::string::npos;
    if (!refused)
        return false;
    try {
        // Each server is asked on its own, because one may have applied the commit while another
        // refused it.
        for (const HostAndPort& host : configLoc.getServers()) {
            ScopedDbConnection conn(host.toString(), 10.0);
            const ChunkVersion found = highestChunkVersion(conn.connection(), ns);
            conn.done();
            // A server that applied the commit holds nextVersion as the
            // highest version; one that refused it applied none of it.
            if (found.sameVersion(nextVersion))
                return false;
        }
    } catch (const std::exception& e) {
        // A server that cannot be read might hold the commit, so the refusal stays unproven.
        warning() << migrateLog << "moveChunk could not read the config servers after a refused commit"
                  << causedBy(e);
        return false;
    }
    // With no servers the loop proves nothing, so an empty list must not count as a refusal by
    // all.
    return !configLoc.getServers().empty();
}

MigrationCommitOutcome commitMigrationOnConfigServers(const ConnectionString& configLoc,
                                                      const std::string& ns,
                                                      const BSONObj& cmd,
                                                      const ChunkVersion& nextVersion,
                                                      std::string& errmsg,
                                                      std::chrono::milliseconds confirmDelay) {
    int exceptionCode = 0;
    std::string exceptionText;
    BSONObj cmdResult;
    bool ok = false;
    try {
        ScopedDbConnection conn(configLoc.toString(), 10.0);
        ok = conn->runCommand("config", cmd, cmdResult);
        // The reply is used after the connection is gone, so it must own its bytes.
        cmdResult = cmdResult.getOwned();
        conn.done();
    } catch (const DBException& e) {
        warning() << migrateLog << e.what();
        exceptionCode = e.getCode();
        exceptionText = e.what();
        // Builds a reply from the exception so that the checks and messages below can treat both
        // kinds of failure alike.
        BSONObjBuilder b;
        b.append("$err", std::string(e.what()));
        if (exceptionCode != 0)
            b.append("code", exceptionCode);
        cmdResult = b.obj();
        errmsg = cmdResult.toString();
        ok = false;
    }
    if (ok)
        return MigrationCommitOutcome::kCommitted;
    if (exceptionCode == 13104)
        return MigrationCommitOutcome::kNotSent;
    // Tried before the wait, so a proven refusal returns without the delay or the risk of ending
    // the process.
    if (commitRefusedByEveryConfigServer(configLoc, ns, nextVersion, cmdResult, exceptionText)) {
        warning() << migrateLog << "moveChunk commit refused by the config servers: " << cmdResult;
        errmsg = "moveChunk commit refused by the config servers: " + cmdResult.toString();
        return MigrationCommitOutcome::kRefused;
    }

    warning() << migrateLog << "moveChunk commit outcome ongoing: " << cmd << " for command :" << cmdResult;
    // Blocks the calling thread. Reading at once could miss a commit that is still being applied.
    sleepmillis(confirmDelay.count());
    try {
        ScopedDbConnection conn(configLoc.toString(), 10.0);
        const ChunkVersion checkVersion = highestChunkVersion(conn.connection(), ns);
        // If nextVersion is 7|1, finding 7|1 confirms the commit, while finding 6|3 leads to the
        // exit below.
        if (checkVersion.sameVersion(nextVersion)) {
            log() << migrateLog << "moveChunk commit confirmed";
            // Removes the text of the failed attempt, which would otherwise accompany a success.
            errmsg.clear();
            conn.done();
            return MigrationCommitOutcome::kCommitted;
        }
        error() << migrateLog << "moveChunk commit failed: version is at " << checkVersion.toString()
                << " instead of " << nextVersion.toString();
        error() << migrateLog << "TERMINATING";
    } catch (const DBException&) {
        error() << migrateLog << "moveChunk failed to get confirmation of commit";
        error() << migrateLog << "TERMINATING";
    }
    // Reached after a version mismatch and after a failed read alike. Continuing on a guess about
    // the chunk's owner could leave two shards claiming it, or none.
    dbexit(kExitMigrationCommitUnknown);
    return MigrationCommitOutcome::kNotSent;
}

}  // namespace telvo
