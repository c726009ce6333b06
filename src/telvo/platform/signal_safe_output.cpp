/*
 * Builds text in fixed storage and sends it to standard error by descriptor, bypassing stdio
 * streams. SignalSafeLine keeps its text in the object, its appends cutting at the capacity, while
 * signalSafePrintf formats into one buffer shared by the whole process.
 */
#include "telvo/platform/signal_safe_output.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "telvo/platform/file_descriptor_output.h"

namespace telvo::platform {

namespace {

constexpr int kBufferBytes = 256;
constexpr int kMaxFrames = 64;

char signalSafeBuffer[kBufferBytes];

}  // namespace

SignalSafeLine& SignalSafeLine::append(const char* text) {
    if (!text)
        return *this;
    // Bounding the scan by the free room means that no byte beyond what could be stored is read.
    return append(text, ::strnlen(text, kCapacity - _size));
}

SignalSafeLine& SignalSafeLine::append(const char* text, std::size_t length) {
    // _size never exceeds kCapacity, so this subtraction cannot wrap.
    if (length > kCapacity - _size)
        length = kCapacity - _size;
    for (std::size_t i = 0; i < length; ++i)
        _text[_size + i] = text[i];
    _size += length;
    return *this;
}

SignalSafeLine& SignalSafeLine::appendBlanks(std::size_t count) {
    while (count-- > 0 && _size < kCapacity)
        _text[_size++] = ' ';
    return *this;
}

SignalSafeLine& SignalSafeLine::appendHex(std::uintptr_t value, int minDigits, bool upperCase) {
    const char* const digitChars = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    char digits[2 * sizeof(value)];
    int count = 0;
    // Digits come out lowest first, and the loop runs once even for 0. For 0x2a with minDigits 4
    // it stores 'a' then '2'; two zeros are padded and the digits copied backwards, giving 0x002a.
    do {
        digits[count++] = digitChars[value & 0xF];
        value >>= 4;
    } while (value != 0);
    append("0x");
    for (int pad = count; pad < minDigits && _size < kCapacity; ++pad)
        _text[_size++] = '0';
    while (count > 0 && _size < kCapacity)
        _text[_size++] = digits[--count];
    return *this;
}

void SignalSafeLine::writeToStandardError() {
    // Fits even in a full line, because the array has one byte more than kCapacity.
    _text[_size] = '\n';
    writeAllToDescriptor(kStandardErrorDescriptor, _text, _size + 1);
    _size = 0;
}

int signalSafePrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(signalSafeBuffer, kBufferBytes - 1, format, args);
    va_end(args);
    if (length < 0)
        return -1;
    // vsnprintf returns the length the whole text would have had: for 300 characters the buffer
    // holds 254, so only those are written.
    if (length > kBufferBytes - 2)
        length = kBufferBytes - 2;
    if (writeAllToDescriptor(kStandardErrorDescriptor, signalSafeBuffer, static_cast<std::size_t>(length)) != 0)
        return -1;
    return length;
}

void signalSafeWriteBacktrace() {
    void* addresses[kMaxFrames];
    const int count = ::backtrace(addresses, kMaxFrames);
    ::backtrace_symbols_fd(addresses, count, kStandardErrorDescriptor);
}

void signalSafeExit(int exitCode) {
    ::_exit(exitCode);
}

}  // namespace telvo::platform
