// SplitHeuristics: what one chunk manager keeps for the splits of its
// chunks: five tickets, so that at most five split attempts through the
// manager run at once (the auto-split takes and returns them), and the count
// of failed splits noted since the last forced reload of the collection's
// manager.
//
// Safe from any thread: the tickets lock themselves and the count changes
// under its own mutex, which is never held across a call to the config
// servers.
#pragma once

#include <string>

#include "telvo/foundation/mutex.h"
#include "telvo/util/concurrency/ticketholder.h"

namespace telvo {

class SplitHeuristics {
public:
    static constexpr int kSplitTickets = 5;
    // Failed splits that force a reload of the collection's chunk manager.
    static constexpr int kStaleMinorReloadInterval = 5;

    SplitHeuristics() = default;
    SplitHeuristics(const SplitHeuristics&) = delete;
    SplitHeuristics& operator=(const SplitHeuristics&) = delete;

    // Counts a failed split of a chunk of ns; every fifth asks the catalog
    // for ns's chunk manager with a forced reload and drops the answer.
    void noteStaleMinor(const std::string& ns);

    TicketHolder& tickets() {
        return _tickets;
    }
    int staleMarkCount() const;

private:
    TicketHolder _tickets{kSplitTickets};
    mutable mutex _staleMinorMutex{"SplitHeuristics::staleMinorSet"};
    int _staleMarkCount = 0;
};

}  // namespace telvo
