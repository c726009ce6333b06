// The usage statistics' recorder of finished operations, registered at
// start-up: every report goes to the process's Top.
#include "telvo/db/stats/top.h"

#include "telvo/db/operation/curop.h"

namespace telvo {
namespace {

void recordInTop(StringData ns, int op, int lockType, long long micros, bool command) {
    globalTop.record(ns, op, lockType, micros, command);
}

const bool topRecorderRegistered = [] {
    setFinishedOperationRecorder(&recordInTop);
    return true;
}();

}  // namespace
}  // namespace telvo
