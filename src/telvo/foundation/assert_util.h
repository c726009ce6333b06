// The assertion checks of every layer and the database exception family.
//
// A check is an inline test; on failure it calls an out-of-line routine that
// counts the failure, logs it in a fixed line form, may log a stack trace and
// record the thread's last error, then throws a DBException subclass or ends
// the process (invariant, fassert). Functions that must report through a
// Status turn a caught exception into one with DBException::toStatus.
//
// Any thread may call any check. The counters, the wassert rate limit and
// traceExceptions are process-wide statistics updated without a lock.
//
// The checks are macros named verify, uassert, massert, fassert, invariant and
// wassert; include third-party headers that use those words (absl's btree,
// S2) before this one.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <iosfwd>
#include <sstream>
#include <string>
#include <typeinfo>

#include "telvo/foundation/error_codes.h"
#include "telvo/foundation/status.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

class BSONObjBuilder;

// Five process-wide counters shown by the server-status report.
class AssertionCount {
public:
    // A counter that reaches this value resets all four failure counters.
    static constexpr int kRolloverLimit = 1 << 30;

    void rollover();
    void rolloverIfNeeded(int newValue);

    // Increments one of the four failure counters and applies the rollover
    // rule to its new value.
    void count(std::atomic<int>& counter);

    std::atomic<int> regular{0};
    std::atomic<int> warning{0};
    std::atomic<int> msg{0};  // counted by no routine; only reset and reported
    std::atomic<int> user{0};
    std::atomic<int> rollovers{0};
};

extern AssertionCount assertionCount;

// While set, every newly constructed exception of the family logs itself and
// a stack trace.
extern std::atomic<bool> traceExceptions;

// The message and numeric code that every exception of the family carries.
struct ExceptionInfo {
    ExceptionInfo() : code(0) {}
    ExceptionInfo(const char* m, int c) : msg(m ? m : ""), code(c) {}
    ExceptionInfo(const std::string& m, int c) : msg(m), code(c) {}

    // "exception: <code> <msg>".
    std::string toString() const;

    // Appends the message (or "unknown assertion" when empty) under fieldName
    // and, when the code is not 0, the code as an int32 under codeName.
    void append(BSONObjBuilder& b, StringData fieldName = "$err", StringData codeName = "code") const;

    bool empty() const {
        return msg.empty();
    }

    std::string msg;
    int code;  // 0 means none
};

// The base of the program's exceptions.
class DBException : public std::exception {
public:
    DBException(const char* msg, int code);
    DBException(const std::string& msg, int code);

    ~DBException() override = default;

    const char* what() const noexcept override {
        return _ei.msg.c_str();
    }
    virtual int getCode() const {
        return _ei.code;
    }
    // Writes the kind of assertion ("userassert:", "massert:") to a stream.
    virtual void writeKindPrefix(std::stringstream& ss) const {
        (void)ss;
    }
    // The message becomes context + " :: caused by :: " + message.
    virtual void addContext(const std::string& context);
    // "<code> <what>".
    virtual std::string toString() const;

    const ExceptionInfo& getInfo() const {
        return _ei;
    }

    // The shard an error came from; set by the cluster cursor code before it
    // rethrows.
    const std::string& getSourceShard() const {
        return _sourceShard;
    }
    void setSourceShard(const std::string& shard) {
        _sourceShard = shard;
    }

    Status toStatus() const;
    Status toStatus(const std::string& context) const;

    static void traceIfNeeded(const DBException& e);

protected:
    std::string _sourceShard;
    ExceptionInfo _ei;
};

class AssertionException : public DBException {
public:
    AssertionException(const std::string& msg, int code) : DBException(msg, code) {}
    AssertionException(const char* msg, int code) : DBException(msg, code) {}

    virtual bool isSevere() const {
        return true;
    }
    virtual bool isUserCaused() const {
        return false;
    }
};

class UserException : public AssertionException {
public:
    UserException(int code, const std::string& msg) : AssertionException(msg, code) {}

    void writeKindPrefix(std::stringstream& ss) const override;
    bool isSevere() const override {
        return false;
    }
    bool isUserCaused() const override {
        return true;
    }
};

class MsgAssertionException : public AssertionException {
public:
    MsgAssertionException(int code, const std::string& msg) : AssertionException(msg, code) {}

    void writeKindPrefix(std::stringstream& ss) const override;
    bool isSevere() const override {
        return false;
    }
    bool isUserCaused() const override {
        return false;
    }
};

// Thrown by the operation-time generator when the clock runs backwards too far.
class ClockSkewException : public DBException {
public:
    static constexpr int kCode = 20001;
    ClockSkewException() : DBException("clock skew exception", kCode) {}
};

// A short message built in a fixed buffer, without allocating; the text must
// be shorter than 128 bytes (checked by verify).
class ShortErrorMessage {
public:
    ShortErrorMessage(const char* text, char c);
    ShortErrorMessage(const char* text, unsigned long long n);

    const char* c_str() const {
        return _buf;
    }
    operator const char*() const {
        return _buf;
    }

private:
    static constexpr std::size_t kMaxTextLength = 128;
    char _buf[256];
};

// Maps exception code 0 to UnknownError; every other number passes unchanged,
// listed as an ErrorCode or not.
inline ErrorCode::Error exceptionCodeToErrorCode(int code) {
    return code == 0 ? ErrorCode::UnknownError : static_cast<ErrorCode::Error>(code);
}

// The failure routines. All but wassertFailed never return.
[[noreturn]] void verifyFailed(const char* expr, const char* file, unsigned line);
[[noreturn]] void invariantFailed(const char* expr, const char* file, unsigned line);
void wassertFailed(const char* expr, const char* file, unsigned line);
[[noreturn]] void uassertFailed(int code, const char* msg);
[[noreturn]] void uassertFailed(int code, const std::string& msg);
[[noreturn]] void massertFailed(int code, const char* msg);
[[noreturn]] void massertFailed(int code, const std::string& msg);
[[noreturn]] void massertFailedNoTrace(int code, const char* msg);
[[noreturn]] void massertFailedNoTrace(int code, const std::string& msg);
[[noreturn]] void fassertFailed(int msgid);
[[noreturn]] void fassertFailedNoTrace(int msgid);
[[noreturn]] void fassertFailedWithStatus(int msgid, const Status& status);

// Throws a UserException with the status's location as code (its code when the
// location is 0) and its reason as message; does nothing for OK.
inline void uassertStatusOK(const Status& status) {
    if (!status.isOK()) [[unlikely]]
        uassertFailed(status.location() != 0 ? status.location() : static_cast<int>(status.code()),
                      status.reason());
}

// fassert of a Status: ends the process when the status is not OK.
inline void fassertStatusOK(int msgid, const Status& status) {
    if (!status.isOK()) [[unlikely]]
        fassertFailedWithStatus(msgid, status);
}

// Throws UserException(code, msg + " stream invalid: " + the system error).
[[noreturn]] void streamNotGood(int code, const std::string& msg, std::ios& stream);

// " :: caused by :: " followed by the text.
std::string causedBy(const char* e);
std::string causedBy(const std::string& e);
std::string causedBy(const std::exception& e);
std::string causedBy(const DBException& e);
std::string causedBy(const Status& e);
// Empty for a null pointer or an empty string.
std::string causedBy(const std::string* e);

// prefix + ": " + errnoWithDescription(); the description alone for null.
std::string errnoWithPrefix(const char* prefix);

std::string demangleName(const std::type_info& typeinfo);

// The project-relative form of a compile-time source path: everything from
// its last "src/telvo/" on, so that failure lines do not carry the build
// machine's directories.
consteval const char* shortSourcePath(const char* path) {
    constexpr char marker[] = "src/telvo/";
    constexpr std::size_t markerLength = sizeof(marker) - 1;
    const char* result = path;
    for (const char* p = path; *p; ++p) {
        if (p != path && p[-1] != '/')
            continue;
        std::size_t i = 0;
        while (i < markerLength && p[i] == marker[i])
            ++i;
        if (i == markerLength)
            result = p;
    }
    return result;
}

}  // namespace telvo

#define TELVO_SOURCE_FILE (::telvo::shortSourcePath(__FILE__))

#define verify(expr)                                                                          \
    (__builtin_expect(static_cast<bool>(expr), 1)                                             \
         ? static_cast<void>(0)                                                               \
         : ::telvo::verifyFailed(#expr, TELVO_SOURCE_FILE, __LINE__))

#define invariant(expr)                                                                       \
    (__builtin_expect(static_cast<bool>(expr), 1)                                             \
         ? static_cast<void>(0)                                                               \
         : ::telvo::invariantFailed(#expr, TELVO_SOURCE_FILE, __LINE__))

#define wassert(expr)                                                                         \
    (__builtin_expect(static_cast<bool>(expr), 1)                                             \
         ? static_cast<void>(0)                                                               \
         : ::telvo::wassertFailed(#expr, TELVO_SOURCE_FILE, __LINE__))

// The message is evaluated only on failure.
#define uassert(code, msg, expr)                                                              \
    (__builtin_expect(static_cast<bool>(expr), 1) ? static_cast<void>(0)                      \
                                                  : ::telvo::uassertFailed((code), (msg)))

#define massert(code, msg, expr)                                                              \
    (__builtin_expect(static_cast<bool>(expr), 1) ? static_cast<void>(0)                      \
                                                  : ::telvo::massertFailed((code), (msg)))

#define massertNoTrace(code, msg, expr)                                                       \
    (__builtin_expect(static_cast<bool>(expr), 1)                                             \
         ? static_cast<void>(0)                                                               \
         : ::telvo::massertFailedNoTrace((code), (msg)))

#define fassert(msgid, expr)                                                                  \
    (__builtin_expect(static_cast<bool>(expr), 1) ? static_cast<void>(0)                      \
                                                  : ::telvo::fassertFailed(msgid))

#define fassertNoTrace(msgid, expr)                                                           \
    (__builtin_expect(static_cast<bool>(expr), 1) ? static_cast<void>(0)                      \
                                                  : ::telvo::fassertFailedNoTrace(msgid))
