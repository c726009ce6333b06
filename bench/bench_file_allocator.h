// The file allocator's thread, started once for the whole benchmark program:
// every benchmark that opens data files calls this first, in any order, and
// the files it asks for are made by that one thread.
#pragma once

#include "telvo/util/file_allocator.h"

namespace telvo {

inline void startBenchFileAllocator() {
    static const bool started = [] {
        FileAllocator::get()->start();
        return true;
    }();
    (void)started;
}

}  // namespace telvo
