// filemd5: the MD5 digest of a file stored in chunks ("<root>.chunks":
// "files_id", "n", "data"), read in the order of "n" through an index. The
// read lock is released while each chunk's bytes are hashed. With
// "partialOk" the walk may end early and the reply carries the unfinished
// MD5 state, from which a further request ("startAt", "md5state") goes on,
// possibly on another shard. Without it the digest is only answered for a
// walk that reached the file's last chunk: one that ended early (its
// runner died, the sharding configuration changed) fails rather than
// passing the digest of a prefix off as the file's.
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/stale_config_exception.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/clientcursor.h"
#include "telvo/db/catalog/runner.h"
#include "telvo/db/catalog/sharding_face.h"
#include "telvo/db/commands/commands.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/db/query/canonical_query.h"
#include "telvo/db/runner/get_runner.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/md5.h"
#include "telvo/logger/log.h"

namespace telvo {
namespace {

// The stored MD5 state: bit count (two words), A to D, the partial block.
constexpr int kMD5StateSize = 88;
static_assert(sizeof(MD5State) == kMD5StateSize);

class CmdFileMD5 final : public Command {
public:
    CmdFileMD5() : Command("filemd5", {.lock = LockType::kRead, .slaveOk = true}) {}
    std::string parseNamespace(const std::string& dbname, const BSONObj& cmdObj) const override {
        const BSONElement root = cmdObj.getField("root");
        const std::string prefix = root.type() == String && !root.str().empty() ? root.str() : "fs";
        return dbname + "." + prefix + ".chunks";
    }
    void help(std::ostream& help) const override {
        help << " example: { filemd5 : ObjectId(aaaaaaa) , root : \"fs\" }";
    }
    void addRequiredPrivileges(const std::string& dbname, const BSONObj& cmdObj,
                               std::vector<Privilege>* out) override {
        out->push_back(Privilege(parseResourcePattern(dbname, cmdObj), ActionType::find));
    }
    bool run(const std::string& dbname, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override {
        const std::string ns = parseNamespace(dbname, cmdObj);
        MD5State state;
        md5Init(&state);
        int n = 0;
        const bool partialOk = cmdObj.getField("partialOk").trueValue();
        if (partialOk) {
            const BSONElement stateElement = cmdObj.getField("md5state");
            if (!stateElement.eoo()) {
                verify(stateElement.type() == BinData);
                int length = 0;
                const char* bytes = stateElement.binData(length);
                uassert(16247, "md5 state not correct size", length == kMD5StateSize);
                std::memcpy(&state, bytes, sizeof(state));
            }
            n = cmdObj.getField("startAt").numberInt();
        }

        BSONObjBuilder queryBuilder;
        queryBuilder.appendAs(cmdObj.firstElement(), "files_id");
        BSONObjBuilder from;
        from.append("$gte", n);
        queryBuilder.append("n", from.obj());
        const BSONObj query = queryBuilder.obj();
        BSONObjBuilder sortBuilder;
        sortBuilder.append("files_id", 1);
        sortBuilder.append("n", 1);
        const BSONObj sort = sortBuilder.obj();

        Client::Context ctx(ns);
        std::unique_ptr<CanonicalQuery> canonical;
        if (!CanonicalQuery::canonicalize(ns, query, sort, BSONObj(), &canonical).isOK())
            uassertFailed(17240, "Can't canonicalize query " + query.toString());
        Runner* rawRunner = nullptr;
        if (!getRunner(canonical.release(), &rawRunner, QueryPlannerParams::NO_TABLE_SCAN).isOK())
            uassertFailed(17241, "Can't get runner for query " + query.toString());
        std::unique_ptr<Runner> runner(rawRunner);
        const ScopedRunnerRegistration registration(runner.get());
        const ChunkVersion startVersion = shardingFace().getVersion(ns);

        // Why the walk ended before the runner reported the end of the
        // chunks; empty when it reached the last one.
        std::string endedEarly;
        BSONObj chunk;
        Runner::RunnerState runnerState;
        while (Runner::RUNNER_ADVANCED == (runnerState = runner->getNext(&chunk, nullptr))) {
            const BSONElement numberElement = chunk.getField("n");
            verify(numberElement.isNumber());
            const int chunkNumber = numberElement.numberInt();
            if (chunkNumber != n) {
                if (partialOk) {
                    endedEarly = "the chunks are not consecutive";
                    break;
                }
                log() << "should have chunk: " << n << " have:" << chunkNumber;
                dumpChunks(ns, query, sort);
                uassertFailed(10040, "chunks out of order");
            }
            const BSONObj owned = chunk.getOwned();
            const BSONElement data = owned.getField("data");
            verify(data.type() == BinData);
            int length = 0;
            const char* payload = data.binDataPayload(length);
            runner->saveState();
            try {
                ConditionalTempReleaseLock yield;
                md5Append(&state, payload, length);
                ++n;
            } catch (const SendStaleConfigException&) {
                log() << "metadata changed during filemd5";
                endedEarly = "the metadata changed";
                break;
            }
            if (!runner->restoreState() && !partialOk)
                uassertFailed(13281, "File deleted during filemd5 command");
            if (!shardingFace().getVersion(ns).writeCompatible(startVersion)) {
                log() << "Config changed during filemd5 - command will resume ";
                endedEarly = "the sharding configuration changed";
                break;
            }
        }
        if (endedEarly.empty() && runnerState != Runner::RUNNER_EOF && runnerState != Runner::RUNNER_ADVANCED)
            endedEarly = "its read of the chunks ended as " + Runner::statestr(runnerState);
        if (!partialOk && !endedEarly.empty()) {
            errmsg = "filemd5 stopped at chunk " + std::to_string(n) + " before the end of the file: " + endedEarly;
            return false;
        }

        if (partialOk)
            result.appendBinData("md5state", kMD5StateSize, BinDataGeneral, &state);
        md5digest digest;
        md5Finish(&state, digest);
        result.append("numChunks", n);
        result.append("md5", digestToHex(digest));
        return true;
    }

private:
    static void dumpChunks(const std::string& ns, const BSONObj& query, const BSONObj& sort) {
        DBDirectClient client(DirectPrivilege::kInternal);
        Query q(query);
        q.sort(sort);
        std::unique_ptr<DBClientCursor> c = client.query(ns, q);
        while (c && c->more())
            std::cout << "c->nextSafe(): " << c->nextSafe().toString() << std::endl;
    }
} cmdFileMD5;

}  // namespace
}  // namespace telvo
