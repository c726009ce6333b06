#include "telvo/db/dur_commitjob.h"

namespace telvo::dur {

// Only the journaling implementation buffers intents; while journaling is
// off every thread's buffer stays empty and there is nothing to hand over.
void drainThreadIntents() {}

}  // namespace telvo::dur
