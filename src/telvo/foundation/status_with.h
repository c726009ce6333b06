// StatusWith<T>: a Status together with a result value, for operations that
// can fail on outside input and produce a value. The value is meaningful only
// when the status is OK; a failed StatusWith holds a value-initialized T.
// A plain value, used by one thread at a time.
#pragma once

#include <string>
#include <utility>

#include "telvo/foundation/status.h"

namespace telvo {

template <typename T>
class StatusWith {
public:
    StatusWith(ErrorCode::Error code, const std::string& reason, int location = 0)
        : _status(code, reason, location), _value() {}

    StatusWith(ErrorCode::Error code, const char* reason, int location = 0)
        : _status(code, reason, location), _value() {}

    StatusWith(const Status& status) : _status(status), _value() {}

    StatusWith(T value) : _status(Status::OK()), _value(std::move(value)) {}

    const Status& getStatus() const {
        return _status;
    }

    const T& getValue() const {
        return _value;
    }

    T& getValue() {
        return _value;
    }

    bool isOK() const {
        return _status.isOK();
    }

private:
    Status _status;
    T _value;
};

}  // namespace telvo
