// Status: the result of an operation that can fail on outside input. OK is a
// null pointer and costs nothing; any other status points to one immutable,
// reference-counted StatusInfo record shared by all its copies, so statuses
// are passed and returned by value. The count changes atomically, so copies
// of one status may live and die on different threads; a single Status
// variable is used by one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "telvo/foundation/error_codes.h"

namespace telvo {

class Status {
public:
    Status(ErrorCode::Error code, const std::string& reason, int location = 0);
    // A null reason counts as the empty one.
    Status(ErrorCode::Error code, const char* reason, int location = 0);

    Status(const Status& other) : _info(other._info) {
        ref(_info);
    }

    Status& operator=(const Status& other) {
        ref(other._info);
        unref(_info);
        _info = other._info;
        return *this;
    }

    ~Status() {
        unref(_info);
    }

    static Status OK() {
        return Status();
    }

    bool isOK() const {
        return code() == ErrorCode::OK;
    }

    ErrorCode::Error code() const {
        return _info ? _info->code : ErrorCode::OK;
    }

    const char* codeString() const {
        return ErrorCode::errorString(code());
    }

    std::string reason() const {
        return _info ? _info->reason : std::string();
    }

    int location() const {
        return _info ? _info->location : 0;
    }

    // "<CodeName>[ <reason> when not OK][ @ <location> when not 0]".
    std::string toString() const;

    // Codes and locations are compared, never reasons.
    bool operator==(const Status& other) const {
        return code() == other.code() && location() == other.location();
    }
    bool operator!=(const Status& other) const {
        return !(*this == other);
    }
    bool operator==(ErrorCode::Error other) const {
        return code() == other;
    }
    bool operator!=(ErrorCode::Error other) const {
        return code() != other;
    }

    // The record count, for tests of sharing; 0 for a status without record.
    int refCount() const {
        return _info ? _info->refcount.load() : 0;
    }

private:
    Status() : _info(nullptr) {}

    struct StatusInfo {
        StatusInfo(ErrorCode::Error c, std::string r, int l)
            : refcount(0), code(c), reason(std::move(r)), location(l) {}

        std::atomic<std::int32_t> refcount;
        const ErrorCode::Error code;
        const std::string reason;
        const std::int32_t location;

        // Null when the status is plain OK (code OK, no reason, no location).
        static StatusInfo* create(ErrorCode::Error code, const std::string& reason, int location);
    };

    static void ref(StatusInfo* info) {
        if (info)
            info->refcount.fetch_add(1, std::memory_order_relaxed);
    }

    // The record's destruction is out of line so that releasing a status,
    // which every road returning one does, stays small enough to inline.
    static void unref(StatusInfo* info) {
        if (info && info->refcount.fetch_sub(1, std::memory_order_acq_rel) == 1)
            destroy(info);
    }
    static void destroy(StatusInfo* info);

    StatusInfo* _info;
};

inline bool operator==(ErrorCode::Error code, const Status& status) {
    return status == code;
}
inline bool operator!=(ErrorCode::Error code, const Status& status) {
    return status != code;
}

// The short fixed form: code name, one blank, reason; no location.
std::ostream& operator<<(std::ostream& stream, const Status& status);

}  // namespace telvo
