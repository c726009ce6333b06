// Server parameters: named settings of the running library that can be read
// and changed by name, at start-up through "setParameter" name=value pairs
// and at run time through the parameter commands. Each parameter is a static
// object of the subsystem that owns the setting and registers itself in the
// process-wide ServerParameterSet; ExportedServerParameter points at a plain
// variable of its owner, a few parameters are classes of their own.
//
// Registration happens during static construction or inside a start-up
// initializer, on one thread; the set has no lock and is only read
// afterwards. The set never owns or deletes a parameter. Changing a value is
// not synchronised here: settings that other threads read are held by their
// owners in atomic form.
#pragma once

#include <map>
#include <string>

#include "telvo/foundation/status.h"

namespace telvo {

class BSONElement;
class BSONObjBuilder;
class ServerParameterSet;

class ServerParameter {
public:
    // Registers the parameter in the set unless the set is null.
    ServerParameter(ServerParameterSet* sps,
                    const std::string& name,
                    bool allowedToChangeAtStartup,
                    bool allowedToChangeAtRuntime);
    ServerParameter(ServerParameterSet* sps, const std::string& name);

    // Leaves the set untouched: nothing may look parameters up once static
    // destruction has begun.
    virtual ~ServerParameter() = default;

    ServerParameter(const ServerParameter&) = delete;
    ServerParameter& operator=(const ServerParameter&) = delete;

    std::string name() const {
        return _name;
    }
    bool allowedToChangeAtStartup() const {
        return _allowedToChangeAtStartup;
    }
    bool allowedToChangeAtRuntime() const {
        return _allowedToChangeAtRuntime;
    }

    // Appends the current value under the caller's field name.
    virtual void append(BSONObjBuilder& b, const std::string& name) = 0;

    virtual Status set(const BSONElement& newValueElement) = 0;

    virtual Status setFromString(const std::string& str) = 0;

private:
    std::string _name;
    bool _allowedToChangeAtStartup;
    bool _allowedToChangeAtRuntime;
};

class ServerParameterSet {
public:
    typedef std::map<std::string, ServerParameter*> Map;

    // Inserts under the parameter's name; a second parameter of one name
    // aborts the process.
    void add(ServerParameter* sp);

    const Map& getMap() const {
        return _map;
    }

    // The process-wide set, made on first use and never destroyed.
    static ServerParameterSet* getGlobal();

private:
    Map _map;
};

// A parameter over a variable of type T owned by another subsystem; defined
// for bool (BSON Bool), int (NumberInt) and double (NumberDouble). Subclasses
// refuse values by replacing validate, which every way of setting passes.
template <typename T>
class ExportedServerParameter : public ServerParameter {
public:
    ExportedServerParameter(ServerParameterSet* sps,
                            const std::string& name,
                            T* value,
                            bool allowedToChangeAtStartup,
                            bool allowedToChangeAtRuntime)
        : ServerParameter(sps, name, allowedToChangeAtStartup, allowedToChangeAtRuntime),
          _value(value) {}

    void append(BSONObjBuilder& b, const std::string& name) override;

    Status set(const BSONElement& newValueElement) override;

    Status setFromString(const std::string& str) override;

    virtual Status set(const T& newValue) {
        Status status = validate(newValue);
        if (!status.isOK())
            return status;
        *_value = newValue;
        return Status::OK();
    }

    virtual const T& get() const {
        return *_value;
    }

    virtual Status validate(const T& potentialNewValue) {
        (void)potentialNewValue;
        return Status::OK();
    }

protected:
    T* _value;  // not owned
};

template <>
void ExportedServerParameter<bool>::append(BSONObjBuilder& b, const std::string& name);
template <>
Status ExportedServerParameter<bool>::set(const BSONElement& newValueElement);
template <>
Status ExportedServerParameter<bool>::setFromString(const std::string& str);
template <>
void ExportedServerParameter<int>::append(BSONObjBuilder& b, const std::string& name);
template <>
Status ExportedServerParameter<int>::set(const BSONElement& newValueElement);
template <>
Status ExportedServerParameter<int>::setFromString(const std::string& str);
template <>
void ExportedServerParameter<double>::append(BSONObjBuilder& b, const std::string& name);
template <>
Status ExportedServerParameter<double>::set(const BSONElement& newValueElement);
template <>
Status ExportedServerParameter<double>::setFromString(const std::string& str);

}  // namespace telvo
