/*
 * Forwards to the C library's rand and srand, and exposes RAND_MAX as a linkable constant.
 */
#include "telvo/platform/c_library_random.h"

#include <cstdlib>

namespace telvo::platform {

const int kCLibraryRandomMax = RAND_MAX;

int cLibraryRandom() {
    return std::rand();
}

void seedCLibraryRandom(unsigned seed) {
    std::srand(seed);
}

}  // namespace telvo::platform
