/*
 * Carries out what happens when a check fails: it logs the failure and then throws, ends the
 * process or returns, depending on the kind of check. The verify, uassert and massert paths count
 * the failure, record it as an assertion error and throw; invariant and fassert failures log and
 * end the process; a wassert logs and lets the caller go on. Exceptions pass through the
 * DBException constructors, which can trace each throw, and the causedBy() overloads build the
 * chained messages. The shared counters and flags are atomics, because any thread may fail a
 * check.
 */
#include "telvo/foundation/assert_util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "telvo/foundation/assertion_reporting.h"
#include "telvo/foundation/errno_util.h"
#include "telvo/foundation/shutdown.h"
#include "telvo/platform/clock.h"
#include "telvo/platform/demangle.h"
#include "telvo/platform/process_exit.h"

namespace telvo {

AssertionCount assertionCount;

// Off by default. While it is on, each DBException constructed is logged with a stack trace,
// whether or not it is later caught.
std::atomic<bool> traceExceptions{false};

namespace {

// An fassert without stack trace ends the process with this code.
constexpr int kAbruptExitCode = 14;

// A wassert on the line last reported is suppressed for this many seconds.
constexpr long long kWassertRepeatSeconds = 5;

// Line and time of the last wassert that was reported, not of those suppressed since.
std::atomic<unsigned> lastWassertLine{0};
std::atomic<long long> lastWassertTime{0};
// Set once and not cleared, so the rate-limiting notice appears at most once in the life of the
// process.
std::atomic<bool> wassertRateLimited{false};

// Treats null and empty text alike.
const char* textOr(const char* text, const char* fallback) {
    return (text && *text) ? text : fallback;
}

std::string fileAndLine(const char* file, unsigned line) {
    return std::string(file ? file : "") + " " + std::to_string(line);
}

}  // namespace

// The four counters go back to zero together, whichever of them reached the limit, so they stay
// comparable; `rollovers` tells how often that happened.
void AssertionCount::rollover() {
    ++rollovers;
    regular = 0;
    warning = 0;
    msg = 0;
    user = 0;
}

void AssertionCount::rolloverIfNeeded(int newValue) {
    if (newValue >= kRolloverLimit)
        rollover();
}

void AssertionCount::count(std::atomic<int>& counter) {
    // The increment returns this thread's own new value, so the limit is tested on that and not on
    // a later read that other threads may have changed.
    rolloverIfNeeded(++counter);
}

// The message and code are stored before the body runs, so the trace line can print both.
DBException::DBException(const char* msg, int code) : _ei(msg, code) {
    traceIfNeeded(*this);
}

DBException::DBException(const std::string& msg, int code) : _ei(msg, code) {
    traceIfNeeded(*this);
}

// The newest context goes in front: adding "outer" to "inner" gives "outer :: caused by :: inner".
void DBException::addContext(const std::string& context) {
    _ei.msg = context + causedBy(_ei.msg);
}

std::string DBException::toString() const {
    return std::to_string(getCode()) + " " + what();
}

Status DBException::toStatus() const {
    return Status(exceptionCodeToErrorCode(getCode()), std::string(what()));
}

Status DBException::toStatus(const std::string& context) const {
    // Unlike the overload without context, the reason also carries the numeric code, as causedBy()
    // of a DBException uses toString(): "context :: caused by :: 12501 message".
    return Status(exceptionCodeToErrorCode(getCode()), context + causedBy(*this));
}

void UserException::writeKindPrefix(std::stringstream& ss) const {
    ss << "userassert:";
}

void MsgAssertionException::writeKindPrefix(std::stringstream& ss) const {
    ss << "massert:";
}

ShortErrorMessage::ShortErrorMessage(const char* text, char c) {
    const std::size_t l = std::strlen(text);
    // Checked before the copy. verifyFailed() throws, so text that is too long never reaches the
    // buffer. The longest accepted text, 127 characters, puts `c` at index 127 and the terminator
    // at 128.
    if (!(l < kMaxTextLength))
        verifyFailed("l < 128", TELVO_SOURCE_FILE, __LINE__);
    std::memcpy(_buf, text, l);
    _buf[l] = c;
    _buf[l + 1] = '\0';
}

ShortErrorMessage::ShortErrorMessage(const char* text, unsigned long long n) {
    const std::size_t l = std::strlen(text);
    if (!(l < kMaxTextLength))
        verifyFailed("l < 128", TELVO_SOURCE_FILE, __LINE__);
    std::memcpy(_buf, text, l);
    // Bounded by what remains after the text, so the number cannot run past the buffer.
    std::snprintf(_buf + l, sizeof(_buf) - l, "%llu", n);
}

void streamNotGood(int code, const std::string& msg, std::ios& stream) {
    (void)stream;
    // Read before the message is put together, since later library calls may change errno.
    const std::string description = errnoWithDescription();
    throw UserException(code, msg + " stream invalid: " + description);
}

std::string causedBy(const char* e) {
    return std::string(" :: caused by :: ") + (e ? e : "");
}

std::string causedBy(const std::string& e) {
    return " :: caused by :: " + e;
}

std::string causedBy(const std::exception& e) {
    return causedBy(e.what());
}

// Chosen over the std::exception overload for a DBException, and so keeps the code in the text.
std::string causedBy(const DBException& e) {
    return causedBy(e.toString());
}

std::string causedBy(const Status& e) {
    return causedBy(e.reason());
}

// Null or empty gives an empty string without the "caused by" words, so callers can append the
// result unconditionally.
std::string causedBy(const std::string* e) {
    if (!e || e->empty())
        return std::string();
    return causedBy(*e);
}

std::string errnoWithPrefix(const char* prefix) {
    const std::string description = errnoWithDescription();
    if (!prefix)
        return description;
    return std::string(prefix) + ": " + description;
}

std::string demangleName(const std::type_info& typeinfo) {
    return platform::demangleSymbol(typeinfo.name());
}

namespace {

void logContextLine(const std::string& line) {
    writeAssertionLine(AssertionLine::kWithContext, line);
}

void logLine(const std::string& line) {
    writeAssertionLine(AssertionLine::kPlain, line);
}

void logContextStackTrace() {
    writeAssertionStackTrace(AssertionLine::kWithContext);
}

}  // namespace

void DBException::traceIfNeeded(const DBException& e) {
    // Nothing is traced once shutdown has begun, even with the switch on.
    if (!traceExceptions.load() || inShutdown())
        return;
    writeAssertionLine(AssertionLine::kWarning, "DBException thrown" + causedBy(e));
    writeAssertionStackTrace(AssertionLine::kPlain);
}

void verifyFailed(const char* expr, const char* file, unsigned line) {
    assertionCount.count(assertionCount.regular);
    logContextLine("Assertion failure " + std::string(expr ? expr : "") + " " + fileAndLine(file, line));
    logContextStackTrace();
    recordAssertionError(0, textOr(expr, "assertion failure"));
    // Thrown last, after counting, logging and recording, because nothing below it would run. The
    // code is 0, as a verify has no number of its own.
    throw AssertionException("assertion " + std::string(file ? file : "") + ":" + std::to_string(line), 0);
}

// Does not throw, so no handler can carry on after a broken invariant.
void invariantFailed(const char* expr, const char* file, unsigned line) {
    logContextLine("Invariant failure " + std::string(expr ? expr : "") + " " + fileAndLine(file, line));
    logContextStackTrace();
    logLine("\n\n***aborting after invariant() failure\n\n");
    platform::abortProcess();
}

void wassertFailed(const char* expr, const char* file, unsigned line) {
    const long long now = platform::readWallClock().seconds;
    // A line reported at second 100 is silent up to 104 and reported again at 105. Suppressed
    // failures are neither counted nor recorded, and they do not move the time, so a steady
    // failure still shows up every five seconds.
    if (line == lastWassertLine.load() && now - lastWassertTime.load() < kWassertRepeatSeconds) {
        if (!wassertRateLimited.exchange(true))
            logLine("rate limiting wassert");
        return;
    }
    // The time is stored before the line, so a thread that already sees the new line also sees its
    // time and does not measure against an older one.
    lastWassertTime = now;
    lastWassertLine = line;
    logContextLine("warning assertion failure " + std::string(expr ? expr : "") + " " + fileAndLine(file, line));
    logContextStackTrace();
    recordAssertionError(0, textOr(expr, "wassertion failure"));
    assertionCount.count(assertionCount.warning);
}

void uassertFailed(int code, const char* msg) {
    uassertFailed(code, std::string(msg ? msg : ""));
}

void uassertFailed(int code, const std::string& msg) {
    assertionCount.count(assertionCount.user);
    writeAssertionLine(AssertionLine::kDebug, "User Assertion: " + std::to_string(code) + ":" + msg);
    recordAssertionError(code, msg.c_str());
    throw UserException(code, msg);
}

namespace {

// Shared by the four massert functions, which differ only in message type and stack trace. An
// empty message is recorded as "massert failure", while the exception keeps it empty.
[[noreturn]] void massertFailedImpl(int code, const std::string& msg, bool withTrace) {
    assertionCount.count(assertionCount.warning);
    logLine("Assertion: " + std::to_string(code) + ":" + msg);
    recordAssertionError(code, textOr(msg.c_str(), "massert failure"));
    if (withTrace)
        logContextStackTrace();
    throw MsgAssertionException(code, msg);
}

}  // namespace

void massertFailed(int code, const char* msg) {
    massertFailedImpl(code, msg ? msg : "", true);
}

void massertFailed(int code, const std::string& msg) {
    massertFailedImpl(code, msg, true);
}

void massertFailedNoTrace(int code, const char* msg) {
    massertFailedImpl(code, msg ? msg : "", false);
}

void massertFailedNoTrace(int code, const std::string& msg) {
    massertFailedImpl(code, msg, false);
}

namespace {
const char kFassertAbortingLine[] = "\n\n***aborting after fassert() failure\n\n";
}

void fassertFailed(int msgid) {
    logContextLine("Fatal Assertion " + std::to_string(msgid));
    logContextStackTrace();
    logLine(kFassertAbortingLine);
    platform::abortProcess();
}

// Exits with a fixed code in place of aborting, and logs no stack trace.
void fassertFailedNoTrace(int msgid) {
    logContextLine("Fatal Assertion " + std::to_string(msgid));
    logLine(kFassertAbortingLine);
    platform::quickExit(kAbruptExitCode);
}

void fassertFailedWithStatus(int msgid, const Status& status) {
    // Written with a small "a", unlike the two functions above, which matters to anything that
    // matches the log text.
    logContextLine("Fatal assertion " + std::to_string(msgid) + " " + status.toString());
    logContextStackTrace();
    logLine(kFassertAbortingLine);
    platform::abortProcess();
}

}  // namespace telvo
