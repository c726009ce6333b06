// ExpressionContext: what one aggregation request's pipeline, stages and
// expressions share: the namespace it names, where it runs, whether it may
// spill to disk and where, and the amortized check for a killed operation.
// Held through intrusive references with a plain counter: one thread at a
// time. The InterruptStatus must outlive the context.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <string>

#include "telvo/db/namespace_string.h"
#include "telvo/db/operation/interrupt_status.h"
#include "telvo/util/intrusive_counter.h"

namespace telvo {

class ExpressionContext : public IntrusiveCounterUnsigned {
public:
    static constexpr std::int32_t kInterruptCheckPeriod = 128;

    ExpressionContext(InterruptStatus& status, const NamespaceString& ns)
        : namespaceString(ns), interruptStatus(status) {}

    // Every kInterruptCheckPeriod-th call asks the InterruptStatus, which
    // throws when the operation was killed (the countdown then stays at 0).
    void checkForInterrupt();

    bool runsOnShard = false;
    // Stages never spill on a router, whatever diskUseAllowed says.
    bool runsOnRouter = false;
    bool diskUseAllowed = false;
    NamespaceString namespaceString;
    // Where spill files go; empty when spilling is impossible.
    std::string tempDirectory;
    InterruptStatus& interruptStatus;
    std::int32_t interruptCountdown = kInterruptCheckPeriod;
};

using ExpressionContextHandle = boost::intrusive_ptr<ExpressionContext>;

}  // namespace telvo
