#include "telvo/util/fail_point.h"

#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/time_support.h"

namespace telvo {

FailPoint::CheckResult FailPoint::slowShouldFailOpenBlock() {
    const std::uint32_t state = _state.fetch_add(1, std::memory_order_acq_rel) + 1;
    if ((state & kActiveBit) == 0)
        return activeOff;

    const int mode = _currentMode.load(std::memory_order_relaxed);
    switch (mode) {
        case alwaysOn:
            return activeOn;
        case times:
            if (_remaining.fetch_sub(1, std::memory_order_acq_rel) - 1 <= 0)
                disableActiveBit();
            return activeOn;
        case random:
            error() << "FailPoint Mode random is not yet supported.";
            fassertFailed(16443);
        default:
            error() << "FailPoint Mode not supported: " << mode;
            fassertFailed(16444);
    }
}

void FailPoint::setMode(Mode mode, int value, const BSONObj& extra) {
    mutex::Guard lk(_modeLock);

    disableActiveBit();
    while (_state.load(std::memory_order_acquire) != 0)
        sleepmillis(kReferencePollMillis);

    uassert(16442, "mode not supported " + std::to_string(static_cast<int>(mode)),
            mode >= off && mode <= times);
    uassert(ErrorCode::BadValue, "FailPoint Mode random is not yet supported.", mode != random);

    _currentMode.store(mode, std::memory_order_relaxed);
    _remaining.store(value, std::memory_order_relaxed);
    _data = extra.copy();

    if (mode != off)
        enableActiveBit();
}

BSONObj FailPoint::toBSON() {
    mutex::Guard lk(_modeLock);
    BSONObjBuilder builder;
    builder.append("mode", _currentMode.load(std::memory_order_relaxed));
    builder.append("data", _data);
    return builder.obj();
}

void FailPoint::enableActiveBit() {
    _state.fetch_or(kActiveBit, std::memory_order_acq_rel);
}

void FailPoint::disableActiveBit() {
    _state.fetch_and(~kActiveBit, std::memory_order_acq_rel);
}

const BSONObj& ScopedFailPoint::getData() const {
    fassert(16445, _shouldClose);
    return _failPoint->getData();
}

}  // namespace telvo
