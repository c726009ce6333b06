/*
 * Counts failed splits under a mutex and turns a full interval of them into one forced chunk
 * manager reload.
 */
#include "telvo/s/routing/split_heuristics.h"

#include "telvo/s/routing/catalog_face.h"

namespace telvo {

void SplitHeuristics::noteStaleMinor(const std::string& ns) {
    bool forceReload = false;
    {
        mutex::Guard lk(_staleMinorMutex);
        if (++_staleMarkCount >= kStaleMinorReloadInterval) {
            // Reset under the same lock, so just one of several racing callers reloads.
            _staleMarkCount = 0;
            forceReload = true;
        }
    }
    if (forceReload)
        catalogFace().getChunkManager(ns, true, true);
}

int SplitHeuristics::staleMarkCount() const {
    mutex::Guard lk(_staleMinorMutex);
    return _staleMarkCount;
}

}  // namespace telvo
