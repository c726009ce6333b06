/*
 * Writes text straight to a descriptor held in an atomic, which starts as standard output and
 * which setRawOutToStderr switches for later calls.
 */
#include "telvo/util/raw_out.h"

#include <atomic>

#include "telvo/platform/file_descriptor_output.h"

namespace telvo {

namespace {

std::atomic<int> rawOutDescriptor{platform::kStandardOutputDescriptor};

}  // namespace

void rawOut(StringData text) {
    platform::writeAllToDescriptor(rawOutDescriptor.load(), text.rawData(), text.size());
}

void setRawOutToStderr() {
    rawOutDescriptor.store(platform::kStandardErrorDescriptor);
}

}  // namespace telvo
