#include "telvo/platform/word_wait.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace telvo::platform {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the kernel reads the word as a plain 32-bit integer");

namespace {

std::uint32_t* wordAddress(const std::atomic<std::uint32_t>& word) {
    return reinterpret_cast<std::uint32_t*>(const_cast<std::atomic<std::uint32_t>*>(&word));
}

}  // namespace

void waitWhileWordHolds(const std::atomic<std::uint32_t>& word, std::uint32_t expected) {
    // EAGAIN (the word changed) and EINTR both return to a caller that reads
    // the word again.
    ::syscall(SYS_futex, wordAddress(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void wakeOneWaiterOnWord(std::atomic<std::uint32_t>& word) {
    ::syscall(SYS_futex, wordAddress(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace telvo::platform
