#include "telvo/db/repl/rs_view.h"

namespace telvo {

std::atomic<ReplSetView*> theReplSet{nullptr};
std::atomic<int> startupStatus{NOTSTARTED};
GuardedString startupStatusMsg;

}  // namespace telvo
