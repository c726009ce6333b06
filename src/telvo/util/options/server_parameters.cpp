#include "telvo/util/options/server_parameters.h"

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/foundation/parse_number.h"
#include "telvo/logger/log.h"
#include "telvo/platform/process_exit.h"

namespace telvo {

ServerParameter::ServerParameter(ServerParameterSet* sps,
                                 const std::string& name,
                                 bool allowedToChangeAtStartup,
                                 bool allowedToChangeAtRuntime)
    : _name(name),
      _allowedToChangeAtStartup(allowedToChangeAtStartup),
      _allowedToChangeAtRuntime(allowedToChangeAtRuntime) {
    if (sps)
        sps->add(this);
}

ServerParameter::ServerParameter(ServerParameterSet* sps, const std::string& name)
    : ServerParameter(sps, name, true, true) {}

ServerParameterSet* ServerParameterSet::getGlobal() {
    static ServerParameterSet* global = new ServerParameterSet();
    return global;
}

void ServerParameterSet::add(ServerParameter* sp) {
    ServerParameter*& slot = _map[sp->name()];
    if (slot)
        platform::abortProcess();
    slot = sp;
}

namespace {

Status cannotSet() {
    return Status(ErrorCode::BadValue, "can't set value");
}

template <typename T>
Status setParsed(ExportedServerParameter<T>* parameter, const std::string& str) {
    T number{};
    Status status = parseNumberFromStringWithBase(str, 0, &number);
    if (!status.isOK())
        return status;
    return parameter->set(number);
}

}  // namespace

template <>
void ExportedServerParameter<bool>::append(BSONObjBuilder& b, const std::string& name) {
    b.append(name, *_value);
}

template <>
Status ExportedServerParameter<bool>::set(const BSONElement& newValueElement) {
    return set(newValueElement.trueValue());
}

template <>
Status ExportedServerParameter<bool>::setFromString(const std::string& str) {
    if (str == "true" || str == "1")
        return set(true);
    if (str == "false" || str == "0")
        return set(false);
    return Status(ErrorCode::BadValue, "can't convert string to bool");
}

template <>
void ExportedServerParameter<int>::append(BSONObjBuilder& b, const std::string& name) {
    b.append(name, *_value);
}

template <>
Status ExportedServerParameter<int>::set(const BSONElement& newValueElement) {
    // numberInt truncates doubles toward zero and keeps the low 32 bits of a
    // NumberLong.
    if (!newValueElement.isNumber())
        return cannotSet();
    return set(newValueElement.numberInt());
}

template <>
Status ExportedServerParameter<int>::setFromString(const std::string& str) {
    return setParsed(this, str);
}

template <>
void ExportedServerParameter<double>::append(BSONObjBuilder& b, const std::string& name) {
    b.append(name, *_value);
}

template <>
Status ExportedServerParameter<double>::set(const BSONElement& newValueElement) {
    if (!newValueElement.isNumber())
        return cannotSet();
    return set(newValueElement.numberDouble());
}

template <>
Status ExportedServerParameter<double>::setFromString(const std::string& str) {
    return setParsed(this, str);
}

namespace {

// The global log domain's verbosity: n admits the debug levels up to n.
class LogLevelSetting : public ServerParameter {
public:
    LogLevelSetting() : ServerParameter(ServerParameterSet::getGlobal(), "logLevel") {}

    void append(BSONObjBuilder& b, const std::string& name) override {
        b.append(name, globalLogLevel());
    }

    Status set(const BSONElement& newValueElement) override {
        if (!newValueElement.isNumber())
            return invalid(newValueElement.toString(false));
        return setLevel(newValueElement.numberInt(), newValueElement.toString(false));
    }

    Status setFromString(const std::string& str) override {
        int level = 0;
        if (!parseNumberFromString(str, &level).isOK())
            return invalid(str);
        return setLevel(level, str);
    }

private:
    static Status invalid(const std::string& text) {
        return Status(ErrorCode::BadValue, "Invalid value for logLevel: " + text);
    }

    static Status setLevel(int level, const std::string& text) {
        if (level < 0)
            return invalid(text);
        logger::globalLogDomain()->setMinimumLoggedSeverity(logger::LogSeverity::Debug(level));
        return Status::OK();
    }
} logLevelSetting;

}  // namespace

}  // namespace telvo
