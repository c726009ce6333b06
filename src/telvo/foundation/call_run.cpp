#include "telvo/foundation/call_run.h"

#include <utility>
#include <vector>

#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

struct KeptEntry {
    std::unique_ptr<CallRun::Kept> kept;
    // The depth of the run the entry belongs to, 1 for the outermost.
    int runDepth;
};

struct ThreadRuns {
    int depth = 0;
    std::vector<KeptEntry> kept;
};

thread_local ThreadRuns threadRuns;

// Releases the last kept entries while keepGoing says so, one at a time: an
// entry leaves the list before its destructor runs.
template <typename Predicate>
void releaseFromTop(Predicate keepGoing) {
    std::vector<KeptEntry>& kept = threadRuns.kept;
    while (!kept.empty() && keepGoing(kept.back())) {
        std::unique_ptr<CallRun::Kept> last = std::move(kept.back().kept);
        kept.pop_back();
        last.reset();
    }
}

}  // namespace

CallRun::CallRun() {
    ++threadRuns.depth;
}

CallRun::~CallRun() {
    const int depth = threadRuns.depth;
    releaseFromTop([depth](const KeptEntry& entry) { return entry.runDepth >= depth; });
    --threadRuns.depth;
}

bool CallRun::open() {
    return threadRuns.depth > 0;
}

CallRun::Kept* CallRun::keep(std::unique_ptr<Kept> kept) {
    invariant(threadRuns.depth > 0);
    Kept* const raw = kept.get();
    threadRuns.kept.push_back({std::move(kept), threadRuns.depth});
    return raw;
}

void CallRun::release(const Kept* kept) {
    bool held = false;
    for (const KeptEntry& entry : threadRuns.kept)
        held = held || entry.kept.get() == kept;
    if (!held)
        return;
    bool reached = false;
    releaseFromTop([&reached, kept](const KeptEntry& entry) {
        if (reached)
            return false;
        reached = entry.kept.get() == kept;
        return true;
    });
}

}  // namespace telvo
