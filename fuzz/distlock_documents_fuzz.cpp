// Fuzz target: untrusted bytes as what config servers send the distributed
// lock: a lock document of config.locks, a ping document of
// config.lockpings, or a serverStatus reply. Bytes that are not one valid
// document are no reply (the connection refuses them before the lock reads
// them); a valid one is read every way the lock reads such documents: its
// time (less half of a few round trips), its ts, the holder it names, the
// ping it carries, the text of its ts, and the status verdict for two
// holders. Its embedded documents are also read as the serverStatus
// replies of three config servers, one after another, and their clocks'
// spread is taken against a fixed local time. A refusal is an exception of
// the database family; a document held by a holder is one whose holder,
// state and ts read the same; the spread is never negative. A crash, an
// over-read, undefined behaviour or a broken promise is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/s/catalog/distlock.h"

namespace {

using namespace telvo;

// Each call of body either returns or throws a DBException.
template <typename Body>
bool readsOrRefuses(Body body) {
    try {
        body();
        return true;
    } catch (const DBException&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    telvo::fuzz::initLibrary();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace telvo;
    const std::unique_ptr<char[]> bytes = telvo::fuzz::validDocument(data, size);
    if (!bytes)
        return 0;
    const BSONObj doc(bytes.get());

    for (long long delayMillis : {0LL, 101LL, 60001LL, -3LL})
        readsOrRefuses([&] { (void)distlock_detail::serverTimeFromStatus(doc, delayMillis); });
    OID ts;
    const bool tsRead = readsOrRefuses([&] { ts = distlock_detail::lockIdOf(doc); });
    distlock_detail::HeldLock held;
    const bool heldRead = readsOrRefuses([&] { held = distlock_detail::heldLockOf(doc); });
    readsOrRefuses([&] { (void)distlock_detail::holderPingOf(doc); });
    (void)distlock_detail::lockIdText(doc);

    const std::string process = doc.getField("process").str();
    for (const std::string& holder : {std::string("me"), process}) {
        for (bool scheduled : {false, true}) {
            std::string reason;
            bool isHeld = false;
            const bool judged = readsOrRefuses([&] {
                isHeld = distlock_detail::lockDocumentHeldBy(
                    doc, "L", holder, [&](const OID&) { return scheduled; }, &reason);
            });
            if (!judged)
                continue;
            if (!isHeld && reason.empty())
                std::abort();
            if (isHeld && (scheduled || !tsRead || doc.getField("state").numberInt() < 2 || process != holder))
                std::abort();
            if (isHeld && heldRead && (held.process != holder || held.ts != ts || held.state < 2))
                std::abort();
        }
    }

    // The embedded documents as serverStatus replies of three servers in
    // turn; an unreadable one ends the reading, as a failed one ends the
    // clock check.
    const Date_t local(1ULL << 41);
    std::vector<std::vector<long long>> skews(3);
    std::size_t reading = 0;
    for (BSONObjIterator it(doc); it.hasMore();) {
        const BSONElement e = it.next();
        if (e.type() != Object)
            continue;
        Date_t remote;
        if (!readsOrRefuses([&] { remote = distlock_detail::serverTimeFromStatus(e.embeddedObject(), 0); }))
            break;
        skews[reading++ % skews.size()].push_back(distlock_detail::skewOf(remote, local));
    }
    if (distlock_detail::averageSkewSpread(skews) < 0)
        std::abort();
    return 0;
}
