// The size of a generated differential test: the number of random cases it
// runs. CI runs the test's own short count; a longer run sets
// TELVO_DIFFERENTIAL_CASES to a larger count (a positive decimal number; any
// other value leaves the default). For tests only; safe from any thread.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "telvo/platform/environment.h"

namespace telvo::unittest {

inline int differentialCases(int defaultCount) {
    const std::optional<std::string> value = platform::environmentVariable("TELVO_DIFFERENTIAL_CASES");
    if (!value || value->empty())
        return defaultCount;
    char* end = nullptr;
    const long count = std::strtol(value->c_str(), &end, 10);
    if (*end != '\0' || count <= 0 || count > 100000000)
        return defaultCount;
    return static_cast<int>(count);
}

}  // namespace telvo::unittest
