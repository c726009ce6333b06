/*
 * Spreads the cost of the kill check: the InterruptStatus is asked once per countdown.
 */
#include "telvo/db/pipeline/expression_context.h"

namespace telvo {

void ExpressionContext::checkForInterrupt() {
    if (--interruptCountdown == 0) {
        interruptStatus.checkForInterrupt();
        interruptCountdown = kInterruptCheckPeriod;
    }
}

}  // namespace telvo
