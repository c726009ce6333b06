// Small general utilities: prime numbers for sizing hash tables, a hex dump of
// raw bytes for diagnostics, and 32-bit byte-order reversal.
//
// All are pure functions, callable from any thread. A start-up self-test of
// the prime functions and of the suffix test is registered in util.cpp.
#pragma once

#include <cstdint>
#include <string>

namespace telvo {

// Trial division by 2, 3, 4, ... while the divisor squared is at most n, so
// every n below 4 (0 and 1 included) counts as prime.
bool isPrime(int n);

// The first n' >= n with its lowest bit set for which isPrime holds: n itself
// when odd and prime; 4 gives 5 and 0 gives 1.
int nextPrime(int n);

// Each byte as two lower-case hex digits and one blank, also after the last.
// The length must be below 1,000,000 (verify "len < 1000000").
std::string hexDumpText(const void* data, unsigned len);

// The four bytes of x in reverse order.
std::uint32_t swapEndian32(std::uint32_t x);

}  // namespace telvo
