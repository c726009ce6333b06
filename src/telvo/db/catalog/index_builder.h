// IndexBuilder: a job that builds one index from its spec document outside
// the request that asked for it, on a thread of its own (BackgroundJob::go)
// or, through buildInContext, in the caller's thread.
//
// A builder started with go must have been made with new: it deletes itself
// when run returns. The spec is an owned copy. The build counter behind the
// names is atomic, so builders may be made on any thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/operation/client.h"
#include "telvo/foundation/status.h"
#include "telvo/util/background.h"

namespace telvo {

class IndexBuilder : public BackgroundJob {
public:
    // Named "repl index builder " and the process-wide build counter's
    // value, taken and incremented in one step (the first builder is 0).
    explicit IndexBuilder(const BSONObj& spec);
    ~IndexBuilder() override;

    std::string name() const override;

    // Builds the index under a client record of its own named after the job,
    // holding the write lock of the spec's database for the whole build. The
    // write context is left before the client record is shut down, and the
    // shutdown happens on every way out, an exception included.
    void run() override;

    // Builds the index inside the caller's context, which holds the write
    // lock of the spec's database; a missing collection is created first.
    // An index that already exists counts as built (OK). A build interrupted
    // by shutdown stays recorded as unfinished for the next start.
    Status buildInContext(Client::Context& context);

    // Logs "restarting <n> index build(s)" and starts a self-deleting
    // builder for each spec in order.
    static void restartIndexBuilds(const std::vector<BSONObj>& indexesToBuild);

    // Halts every index build of another client whose current operation is
    // active, not yet killed, and whose description (CurOp::description)
    // matches the criteria: each is marked killed and stops at its next
    // interrupt check. Logs "halting index build: <spec>" for each and
    // "halted <n> index build(s)" when there were any; returns their specs in
    // the order found. The caller holds a write lock (failed assertion
    // "Lock::somethingWriteLocked()" otherwise); its own operation is never
    // halted.
    static std::vector<BSONObj> killMatchingIndexBuilds(const BSONObj& criteria);
    // The same with the test on the operation's description in code, for
    // criteria that a match expression cannot state safely (a prefix of a
    // name taken from a request).
    static std::vector<BSONObj> killMatchingIndexBuilds(
        const std::function<bool(const BSONObj& description)>& matches);

private:
    const BSONObj _spec;
    const std::string _name;
};

}  // namespace telvo
