// Waiting on a word of memory: a thread sleeps while a 32-bit atomic word
// holds a value, and another thread that has changed the word wakes it
// (the Linux futex, private to the process). The wait neither spins nor
// takes a lock, so a thread handed work through a word wakes with one call
// and goes on without meeting the thread that woke it.
//
// Any thread may call either function on a word that lives while they run.
// A wait may also return without a wake (a signal, a spurious return): the
// caller reads the word again and waits again while it still holds the
// value.
#pragma once

#include <atomic>
#include <cstdint>

namespace telvo::platform {

// Returns at once when word no longer holds expected; otherwise sleeps until
// woken (or a spurious return). The check and the sleep are one step: a
// change and wake that come after the word was read are never missed.
void waitWhileWordHolds(const std::atomic<std::uint32_t>& word, std::uint32_t expected);

// Wakes one thread sleeping in waitWhileWordHolds on word, if any.
void wakeOneWaiterOnWord(std::atomic<std::uint32_t>& word);

}  // namespace telvo::platform
