#include "telvo/db/repl/multi_command.h"

#include <memory>
#include <string>

#include "telvo/client/dbclient_connection.h"
#include "telvo/db/repl/replset/health.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/util/background.h"

namespace telvo {
namespace {

// One target of a fan-out: the command on the target's host, on a thread of
// its own. Owned by the fan-out, which waits for it before destroying it.
class _MultiCommandJob final : public BackgroundJob {
public:
    _MultiCommandJob(const BSONObj& cmd, CommandTarget* target) : _cmd(cmd), _target(target) {}

    std::string name() const override {
        return "MultiCommandJob";
    }
    void run() override {
        try {
            ScopedConn conn(_target->host);
            BSONObj reply;
            _target->ok = conn.conn()->runCommand("admin", _cmd, reply);
            _target->result = reply.getOwned();
        } catch (const DBException&) {
        }
    }

private:
    const BSONObj& _cmd;
    CommandTarget* const _target;
};

// Starts every job one after the other, then waits for each in the same
// order, without a time limit.
template <typename Targets>
void runCommandOnEachTarget(const BSONObj& cmd, Targets& targets) {
    std::vector<std::shared_ptr<_MultiCommandJob>> jobs;
    for (CommandTarget& target : targets) {
        jobs.push_back(std::make_shared<_MultiCommandJob>(cmd, &target));
        jobs.back()->go();
    }
    for (const std::shared_ptr<_MultiCommandJob>& job : jobs)
        job->wait(0);
}

}  // namespace

void runCommandOnTargets(const BSONObj& cmd, std::list<CommandTarget>& targets) {
    runCommandOnEachTarget(cmd, targets);
}

void runCommandOnTargets(const BSONObj& cmd, std::vector<CommandTarget>& targets) {
    runCommandOnEachTarget(cmd, targets);
}

}  // namespace telvo
