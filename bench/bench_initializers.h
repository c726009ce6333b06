// The program's initializer graph for the benchmarks that need what it
// registers (built-in roles, text-search languages, server parameters): run
// once per process on first use, shared by every benchmark of the program,
// in any order. A failed run ends the benchmark with its status.
#pragma once

#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/initializer.h"

namespace telvo {

inline void ensureBenchInitializers() {
    static const Status status = runGlobalInitializers({"telvo_bench"}, {});
    massert(0, status.toString(), status.isOK());
}

}  // namespace telvo
