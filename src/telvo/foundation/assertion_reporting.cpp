#include "telvo/foundation/assertion_reporting.h"

#include <atomic>

#include "telvo/platform/file_descriptor_output.h"

namespace telvo {

namespace {

void writeLineToStandardError(AssertionLine kind, const std::string& line) {
    if (kind == AssertionLine::kDebug)
        return;
    const std::string text = line + "\n";
    (void)platform::writeAllToDescriptor(platform::kStandardErrorDescriptor, text.data(),
                                         text.size());
}

void skipStackTrace(AssertionLine) {}

void recordNothing(int, const char*) {}

// Constant-initialized, so that a failure during static construction finds
// the defaults whatever the order of construction.
constinit std::atomic<AssertionLineWriter> lineWriter{&writeLineToStandardError};
constinit std::atomic<AssertionStackTraceWriter> stackTraceWriter{&skipStackTrace};
constinit std::atomic<AssertionErrorRecorder> errorRecorder{&recordNothing};

template <typename Hook>
Hook install(std::atomic<Hook>& slot, Hook hook, Hook fallback) {
    return slot.exchange(hook ? hook : fallback);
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

void writeAssertionLine(AssertionLine kind, const std::string& line) {
    lineWriter.load()(kind, line);
}

void writeAssertionStackTrace(AssertionLine kind) {
    stackTraceWriter.load()(kind);
}

void recordAssertionError(int code, const char* msg) {
    errorRecorder.load()(code, msg);
}

}  // namespace telvo
