// The operating system's cryptographic random source (getrandom). Stateless;
// any thread may call it at any time.
#pragma once

#include <cstddef>

namespace telvo::platform {

// Fills the buffer with random bytes from the kernel's generator, waiting
// for it to be seeded at early boot. Returns false when the kernel refuses;
// the buffer's contents are then unspecified.
bool readSecureRandom(void* buffer, std::size_t length);

}  // namespace telvo::platform
