// Which pages of a block of memory are present, as a row of '1's and '0's
// (platform::isPageResident page by page), for tests of what made them so.
// Safe from any thread.
#pragma once

#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include "telvo/platform/memory_map.h"

namespace telvo::unittest {

// The count pages from the page that holds bytes on.
inline std::string presentPages(const char* bytes, std::size_t count) {
    const std::size_t page = platform::systemPageSize();
    std::string row;
    for (std::size_t i = 0; i < count; ++i) {
        bool resident = false;
        EXPECT_EQ(0, platform::isPageResident(bytes + i * page, &resident));
        row += resident ? '1' : '0';
    }
    return row;
}

}  // namespace telvo::unittest
