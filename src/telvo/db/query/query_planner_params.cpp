/*
 * Implements the two boolean switches of query planning and the text forms of an index entry and
 * of an option set. Each switch is one parameter object in a function-local static that registers
 * itself by name in the global set. Parameter commands change it through the virtual setters,
 * while planning code reads it through the free functions at the end. Both paths meet in one
 * atomic value, so no lock is taken.
 */
#include "telvo/db/query/query_planner_params.h"

#include <atomic>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/util/builder.h"
#include "telvo/util/options/server_parameters.h"

namespace telvo {

namespace {

// A boolean server parameter held atomically, since planning threads read
// it while a parameter command writes it.
class AtomicBoolParameter : public ServerParameter {
public:
    AtomicBoolParameter(const std::string& name, bool initial)
        : ServerParameter(ServerParameterSet::getGlobal(), name, true, true), _value(initial) {}

    void append(BSONObjBuilder& b, const std::string& name) override {
        b.append(name, get());
    }
    // Takes the truth value of whatever element arrives and so cannot fail, whereas setFromString
    // refuses text other than its four spellings and then leaves the value as it was.
    Status set(const BSONElement& newValueElement) override {
        _value.store(newValueElement.trueValue());
        return Status::OK();
    }
    Status setFromString(const std::string& str) override {
        if (str == "true" || str == "1") {
            _value.store(true);
            return Status::OK();
        }
        if (str == "false" || str == "0") {
            _value.store(false);
            return Status::OK();
        }
        return Status(ErrorCode::BadValue, "can't convert string to bool");
    }

    bool get() const {
        // Relaxed order is enough because the flag publishes no other data.
        return _value.load(std::memory_order_relaxed);
    }
    bool exchange(bool newValue) {
        return _value.exchange(newValue);
    }

private:
    std::atomic<bool> _value;
};

AtomicBoolParameter& enableIndexIntersectionParameter() {
    // Built on the first call, so a reader running during static initialisation still finds a
    // finished object.
    static AtomicBoolParameter parameter("enableIndexIntersection", true);
    return parameter;
}

AtomicBoolParameter& verboseQueryLoggingParameter() {
    static AtomicBoolParameter parameter("verboseQueryLogging", false);
    return parameter;
}

// Both parameters register while static objects are built, like every other
// server parameter, so that start-up "setParameter" pairs find them.
[[maybe_unused]] const bool kParametersRegistered =
    (enableIndexIntersectionParameter(), verboseQueryLoggingParameter(), true);

}  // namespace

std::string IndexEntry::toString() const {
    StringBuilder sb;
    sb << "kp: " << StringData(keyPattern.toString());
    if (multikey)
        sb << " multikey";
    if (sparse)
        sb << " sparse";
    if (!infoObj.isEmpty())
        sb << " io: " << StringData(infoObj.toString());
    return sb.str();
}

std::string optionString(std::uint64_t options) {
    // No bit test below can match 0, so it needs its own answer.
    if (options == QueryPlannerParams::DEFAULT)
        return "DEFAULT ";
    std::string ss;
    if (options & QueryPlannerParams::NO_TABLE_SCAN)
        ss += "NO_TABLE_SCAN ";
    if (options & QueryPlannerParams::INCLUDE_COLLSCAN)
        ss += "INCLUDE_COLLSCAN ";
    if (options & QueryPlannerParams::INCLUDE_SHARD_FILTER)
        ss += "INCLUDE_SHARD_FILTER ";
    if (options & QueryPlannerParams::NO_BLOCKING_SORT)
        ss += "NO_BLOCKING_SORT";
    return ss;
}

bool indexIntersectionEnabled() {
    return enableIndexIntersectionParameter().get();
}

bool verboseQueryLogging() {
    return verboseQueryLoggingParameter().get();
}

bool turnOffVerboseQueryLogging() {
    // One atomic step: the answer is exactly the value replaced, even if another thread writes at
    // the same time.
    return verboseQueryLoggingParameter().exchange(false);
}

bool turnOnVerboseQueryLogging() {
    return verboseQueryLoggingParameter().exchange(true);
}

}  // namespace telvo
