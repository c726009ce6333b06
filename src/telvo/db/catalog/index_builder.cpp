/*
 * Runs index builds as jobs and halts those of other clients. run sets up a client and a write
 * context on the job's thread and hands over to buildInContext, which a caller already holding a
 * context can use directly. Halting goes through the client registry: findMatchingBuild picks one
 * operation at a time, and killMatchingIndexBuilds marks it killed and searches again until none
 * is left. The specs it returns have the form restartIndexBuilds takes.
 */
#include "telvo/db/catalog/index_builder.h"

#include <atomic>
#include <cstdint>

#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/matcher/matcher.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/operation/kill_current_op.h"
#include "telvo/db/namespace_string.h"
#include "telvo/db/operation/curop.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"
#include "telvo/util/net/hostandport.h"
#include "telvo/util/net/message.h"

namespace telvo {

namespace {

// Shared by every builder in the process, hence atomic; it only serves to make the names distinct.
std::atomic<std::uint32_t> indexBuildCounter{0};

// Shuts the thread's client record down when the scope ends, however it
// ends; declared before the write context, so it runs after the context
// has been left.
class ClientShutdownGuard {
public:
    ClientShutdownGuard() = default;
    ~ClientShutdownGuard() {
        cc().shutdown();
    }
    ClientShutdownGuard(const ClientShutdownGuard&) = delete;
    ClientShutdownGuard& operator=(const ClientShutdownGuard&) = delete;
};

// The number and recorded spec of the first active, not yet killed
// operation of another client whose description matches; false when none.
bool findMatchingBuild(const std::function<bool(const BSONObj&)>& matches, unsigned* opNum, BSONObj* spec) {
    // The registry stays locked for the whole search, so the clients cannot leave while their
    // operations are read. It is released on return, before the caller issues the kill.
    const Client::LockedRegistry registry;
    Client* const self = &cc();
    for (Client* client : registry.clients()) {
        if (client == self)
            continue;
        CurOp* const op = client->curop();
        // An inactive operation is passed over before its description is read, and the caller's
        // test runs last, only on candidates that could be halted.
        if (!op || !op->active() || op->killPending() || !matches(op->description()))
            continue;
        *opNum = op->opNum();
        *spec = op->query();
        return true;
    }
    return false;
}

}  // namespace

// The true passed to BackgroundJob makes a job started with go delete itself. fetch_add returns
// the value before the increment, so the first name ends in 0.
IndexBuilder::IndexBuilder(const BSONObj& spec)
    : BackgroundJob(true),
      _spec(spec.getOwned()),
      _name("repl index builder " + std::to_string(indexBuildCounter.fetch_add(1))) {}

IndexBuilder::~IndexBuilder() = default;

std::string IndexBuilder::name() const {
    return _name;
}

void IndexBuilder::run() {
    LOG(2) << "IndexBuilder building index " << _spec;

    // Must come first: cc() in the lines below, and in the guard, relies on this thread having a
    // client.
    Client::initThread(name().c_str());
    const ClientShutdownGuard shutdownClient;

    cc().curop()->resetWithRemote(HostAndPort(), dbInsert);
    // Throws if ns is not a string. The guard already exists at this point, so the client is still
    // shut down.
    const std::string ns = _spec.getField("ns").String();
    // The context is opened on the database's index collection, not on the collection being
    // indexed: for "test.c" it is "test.system.indexes".
    Client::WriteContext context(nsToDatabaseSubstring(ns).toString() + ".system.indexes");
    const Status status = buildInContext(context.ctx());
    if (!status.isOK())
        log() << "IndexBuilder could not build index: " << status.toString();
}

Status IndexBuilder::buildInContext(Client::Context& context) {
    const std::string ns = _spec.getField("ns").String();
    Database* db = context.db();
    Collection* c = db->getCollection(ns);
    if (!c) {
        c = db->getOrCreateCollection(ns);
        verify(c);
    }
    const Status status = c->getIndexCatalog()->createIndex(_spec, true, true);
    // Makes repeating a build harmless: a second run for the same spec reports success.
    if (status.code() == ErrorCode::IndexAlreadyExists)
        return Status::OK();
    return status;
}

void IndexBuilder::restartIndexBuilds(const std::vector<BSONObj>& indexesToBuild) {
    log() << "restarting " << indexesToBuild.size() << " index build(s)";
    for (const BSONObj& spec : indexesToBuild) {
        // No pointer is kept, as the job frees itself; builder must not be touched after go, since
        // it may already have finished.
        IndexBuilder* builder = new IndexBuilder(spec);
        builder->go();
    }
}

std::vector<BSONObj> IndexBuilder::killMatchingIndexBuilds(const BSONObj& criteria) {
    // Checked before the criteria are parsed, so a caller without the lock gets this failure
    // whatever it passed. The lambda may refer to matcher because the call it is passed to returns
    // before matcher ends.
    verify(Lock::somethingWriteLocked());
    const Matcher2 matcher(criteria);
    return killMatchingIndexBuilds([&](const BSONObj& description) { return matcher.matches(description); });
}

// Each round searches from the start of the registry and relies on the kill mark to skip what was
// already halted. Two matching builds take three searches: two that find one and a last that finds
// none. The kill only marks the operation, so the builds may still be running when this returns.
std::vector<BSONObj> IndexBuilder::killMatchingIndexBuilds(
    const std::function<bool(const BSONObj& description)>& matches) {
    verify(Lock::somethingWriteLocked());
    std::vector<BSONObj> halted;
    unsigned opNum = 0;
    BSONObj spec;
    // A killed operation no longer matches, so each build is halted once.
    while (findMatchingBuild(matches, &opNum, &spec)) {
        killCurrentOp.kill(opNum);
        log() << "halting index build: " << spec;
        halted.push_back(spec);
    }
    if (!halted.empty())
        log() << "halted " << halted.size() << " index build(s)";
    return halted;
}

}  // namespace telvo
