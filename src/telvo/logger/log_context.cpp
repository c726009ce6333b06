/*
 * Supplies the empty default context and holds one extra context function in an atomic slot.
 */
#include "telvo/logger/log_context.h"

#include <atomic>

namespace telvo {

namespace {

std::atomic<ExtraLogContextFn> extraLogContextFn{nullptr};

}  // namespace

const char* defaultLogContext() {
    return "";
}

Status registerExtraLogContextFn(ExtraLogContextFn fn) {
    if (!fn)
        return Status(ErrorCode::BadValue, "Cannot register a NULL log context function.");
    ExtraLogContextFn unset = nullptr;
    // The exchange succeeds only while the slot is null, so of two racing callers one registers.
    if (!extraLogContextFn.compare_exchange_strong(unset, fn))
        return Status(ErrorCode::AlreadyInitialized, "Cannot call registerExtraLogContextFn multiple times.");
    return Status::OK();
}

}  // namespace telvo
