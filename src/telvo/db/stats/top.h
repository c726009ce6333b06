// Top: the usage statistics per namespace (time spent and operations run,
// by lock kind and operation kind). Every finished operation is reported to
// the one process-wide object, globalTop, while its thread still holds its
// lock.
//
// Safe from any thread.
#pragma once

#include "telvo/foundation/string_data.h"

namespace telvo {

class Top {
public:
    Top() = default;
    Top(const Top&) = delete;
    Top& operator=(const Top&) = delete;

    // One finished operation: its wire operation code, lockType 1 for a
    // write lock and -1 for a read lock, the microseconds it took, and
    // whether it was a command. This Top keeps no table of counts: no one
    // reads one, so a record changes nothing.
    void record(StringData ns, int op, int lockType, long long micros, bool command) {
        (void)ns;
        (void)op;
        (void)lockType;
        (void)micros;
        (void)command;
    }

    // A dropped (or renamed-away) collection: its counters go, and it is
    // remembered as the last dropped namespace. With no table kept (see
    // record), this changes nothing.
    void collectionDropped(StringData ns) {
        (void)ns;
    }
};

inline Top globalTop;

}  // namespace telvo
