// inDBRepair: set while a database repair runs in this process. Repairs run
// one at a time under the write lock; the flag is atomic because index builds
// on other threads read it.
#pragma once

#include <atomic>

namespace telvo {

inline std::atomic<bool> inDBRepair{false};

}  // namespace telvo
