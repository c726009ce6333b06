#include "telvo/db/repl/rs_view.h"

namespace telvo {

std::atomic<ReplSetView*> theReplSet{nullptr};

}  // namespace telvo
