// DependencyTracker: what a pipeline's stages and expressions read of their
// input: dotted field paths, whether the whole document is needed, and
// whether the text score is. Expressions and stages only add to it. A plain
// record used by one thread.
#pragma once

#include <set>
#include <string>

namespace telvo {

struct DependencyTracker {
    std::set<std::string> fields;
    bool needsWholeDocument = false;
    bool needsTextScore = false;
};

}  // namespace telvo
