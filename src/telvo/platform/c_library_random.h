// The C library's pseudo-random generator (rand). It is seeded only by
// seedCLibraryRandom, so a run that never calls it draws the same sequence
// as every other. On Linux its state is one per process, shared by every
// thread and serialised by the C library, so threads that draw at once each
// get a different part of that sequence.
// Not for anything that must be unpredictable (see secure_random.h).
#pragma once

namespace telvo::platform {

// The next value of the sequence, 0 to kCLibraryRandomMax.
int cLibraryRandom();

// The largest value cLibraryRandom returns (2147483647 on Linux).
extern const int kCLibraryRandomMax;

// Restarts the sequence from the given seed; for tests that need known
// values.
void seedCLibraryRandom(unsigned seed);

}  // namespace telvo::platform
