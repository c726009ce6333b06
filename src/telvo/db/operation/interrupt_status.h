// InterruptStatus: whether the current operation must stop, for code that
// should not depend on the catalog (the aggregation framework is handed one).
// Implementations are stateless and safe from any thread; each call answers
// for the calling thread's operation.
#pragma once

#include <string>

namespace telvo {

class InterruptStatus {
public:
    InterruptStatus() = default;
    InterruptStatus(const InterruptStatus&) = delete;
    InterruptStatus& operator=(const InterruptStatus&) = delete;
    virtual ~InterruptStatus() = default;

    // Throws when the current operation must stop.
    virtual void checkForInterrupt() = 0;
    // The reason the current operation must stop, or "".
    virtual std::string checkForInterruptNoAssert() = 0;
};

}  // namespace telvo
