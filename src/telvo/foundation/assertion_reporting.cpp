/*
 * Holds one replaceable hook each for report lines, stack traces and error recording, and forwards
 * every report to the hook in force. The setters share install, which swaps in the new hook, or
 * the default for null, and hands back the old one. A slot therefore never holds null through
 * them, and the forwarding functions call without a check.
 */
#include "telvo/foundation/assertion_reporting.h"

#include "telvo/foundation/registered_hook.h"
#include "telvo/platform/file_descriptor_output.h"

namespace telvo {

namespace {

void writeLineToStandardError(AssertionLine kind, const std::string& line) {
    if (kind == AssertionLine::kDebug)
        return;
    // Text and newline are joined first so they go out in one call. A failed write is ignored.
    const std::string text = line + "\n";
    (void)platform::writeAllToDescriptor(platform::kStandardErrorDescriptor, text.data(),
                                         text.size());
}

void skipStackTrace(AssertionLine) {}

void recordNothing(int, const char*) {}

// Constant-initialized, so that a failure during static construction finds
// the defaults whatever the order of construction.
constinit RegisteredHook<AssertionLineWriter> lineWriter{&writeLineToStandardError};
constinit RegisteredHook<AssertionStackTraceWriter> stackTraceWriter{&skipStackTrace};
constinit RegisteredHook<AssertionErrorRecorder> errorRecorder{&recordNothing};

template <typename Hook>
Hook install(RegisteredHook<Hook>& slot, Hook hook, Hook fallback) {
    return slot.set(hook ? hook : fallback);
}

}  // namespace

AssertionLineWriter setAssertionLineWriter(AssertionLineWriter writer) {
    return install(lineWriter, writer, &writeLineToStandardError);
}

AssertionStackTraceWriter setAssertionStackTraceWriter(AssertionStackTraceWriter writer) {
    return install(stackTraceWriter, writer, &skipStackTrace);
}

AssertionErrorRecorder setAssertionErrorRecorder(AssertionErrorRecorder recorder) {
    return install(errorRecorder, recorder, &recordNothing);
}

// The hook is looked up on every call, so a replacement takes effect from the next report.
void writeAssertionLine(AssertionLine kind, const std::string& line) {
    lineWriter.get()(kind, line);
}

void writeAssertionStackTrace(AssertionLine kind) {
    stackTraceWriter.get()(kind);
}

void recordAssertionError(int code, const char* msg) {
    errorRecorder.get()(code, msg);
}

}  // namespace telvo
