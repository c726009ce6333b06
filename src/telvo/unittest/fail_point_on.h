// FailPointOn: switches a fail point on (always) for the lifetime of the
// object and off again after it. For tests only; one thread switches it.
#pragma once

#include "telvo/util/fail_point.h"

namespace telvo::unittest {

class FailPointOn {
public:
    explicit FailPointOn(FailPoint* failPoint) : _failPoint(failPoint) {
        _failPoint->setMode(FailPoint::alwaysOn);
    }
    ~FailPointOn() {
        _failPoint->setMode(FailPoint::off);
    }
    FailPointOn(const FailPointOn&) = delete;
    FailPointOn& operator=(const FailPointOn&) = delete;

private:
    FailPoint* _failPoint;
};

}  // namespace telvo::unittest
