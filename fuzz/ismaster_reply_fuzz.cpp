// Fuzz target: untrusted bytes as a member's ismaster reply to a replica-set
// monitor. Bytes that are not one valid document are no reply (the
// connection refuses them first); a valid one is parsed as the refresh
// parses it and applied to a scan of a small set, as the reply of its first
// seed, then the scan is run to its end with every other host failing. The
// set state must keep its consistency rules (they end the process when
// broken), and host selection over it must answer or refuse with its codes.
// A crash, an over-read, undefined behaviour or a hang is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>

#include "fuzz_support.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/replica_set_monitor_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace telvo;
    const std::unique_ptr<char[]> bytes = telvo::fuzz::validDocument(data, size);
    if (!bytes)
        return 0;
    const BSONObj doc(bytes.get());

    const HostAndPort first("a:1");
    const ReplicaSetMonitor::IsMasterReply parsed(first, 10, doc);
    if (parsed.ok && parsed.hidden && parsed.isMaster)
        std::abort();

    auto state = std::make_shared<ReplicaSetMonitor::SetState>("rs", std::set<HostAndPort>{first, HostAndPort("b:2")});
    mutex::Guard lk(state->setMutex);
    ReplicaSetMonitor::Refresher refresher(state);
    bool answered = false;
    // Every host is handed out at most once a scan; the bound only stops a
    // scan that would not end.
    for (int steps = 0; steps < 10000; ++steps) {
        const RefreshStep step = refresher.getNextStep();
        if (step.step == RefreshStep::Done)
            break;
        if (step.step == RefreshStep::Wait)
            std::abort();  // one thread: nothing can be pending
        if (step.host == first && !answered) {
            answered = true;
            refresher.receivedIsMaster(step.host, 10, doc);
        } else {
            refresher.failedHost(step.host);
        }
        state->checkInvariants();
        if (steps == 9999)
            std::abort();
    }
    state->checkInvariants();
    if (state->currentScan)
        std::abort();

    for (int mode = 0; mode <= 4; ++mode) {
        try {
            (void)state->getMatchingHost(ReadPreferenceSetting(static_cast<ReadPreference>(mode), TagSet()));
        } catch (const DBException&) {
            std::abort();  // the default tags never fail
        }
    }
    BSONObjBuilder stats;
    state->appendInfo(stats);
    (void)stats.obj();
    return 0;
}
