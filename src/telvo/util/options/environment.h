// Environment: the parsed start-up options, by dotted name. Each key may have
// an explicit value (from a command line or a configuration file) and a
// default value; reads prefer the explicit one. The environment also carries
// the constraints of the registered options and, once validate has passed,
// re-checks them after every change and undoes a change that breaks one.
//
// The environment does not own its constraints: they belong to the option
// descriptions (option_description.h), which must outlive every validation.
// No lock: an environment is filled, validated and read on one thread.
#pragma once

#include <map>
#include <vector>

#include "telvo/foundation/status.h"
#include "telvo/util/options/value.h"

namespace telvo {
class BSONObj;
class BSONObjBuilder;
}  // namespace telvo

namespace telvo::optionenvironment {

class Constraint;
class KeyConstraint;

class Environment {
public:
    Environment() = default;

    // Both only record the pointer and return OK.
    Status addKeyConstraint(KeyConstraint* keyConstraint);
    Status addConstraint(Constraint* constraint);

    // The explicit value of the key, else its default; NoSuchKey when it has
    // neither. The destination changes only on success.
    Status get(const Key& key, Value* value) const;

    // get, then the typed read of the Value; a value of another type is
    // reported as NoSuchKey as well, carrying the read's own text.
    template <typename T>
    Status get(const Key& key, T* out) const {
        Value value;
        Status status = get(key, &value);
        if (!status.isOK())
            return status;
        return typedReadFailure(key, value.get(out));
    }

    // Stores the explicit value; once validated, a change that breaks a
    // constraint is undone and the constraint's failure returned.
    Status set(const Key& key, const Value& value);

    // Refused for an empty value and after a successful validation.
    Status setDefault(const Key& key, const Value& value);

    // Copies every explicit value of the other environment (not its defaults
    // or constraints), with the same undo rule as set.
    Status setAll(const Environment& other);

    // True when get would succeed: a key with only a default counts.
    bool count(const Key& key) const;

    // What get yields, or the empty Value.
    Value operator[](const Key& key) const;

    // Checks the key constraints, then the general ones, in the order added;
    // the first failure is returned unchanged.
    Status validate();

    // The explicit values as a document nested by the dots of the keys.
    BSONObj toBSON() const;

    // Writes "Key: '<key>', Value: '<value>'" lines to standard output.
    void dump() const;

private:
    typedef std::map<Key, Value> ValueMap;

    static Status typedReadFailure(const Key& key, const Status& readStatus);
    static void appendValueMap(const ValueMap& values, BSONObjBuilder& builder);

    // Keeps the explicit values so that a failed re-validation can restore
    // them.
    Status revalidateOrRestore(ValueMap saved);

    std::vector<Constraint*> _constraints;
    std::vector<KeyConstraint*> _keyConstraints;
    ValueMap _values;
    ValueMap _defaultValues;
    bool _validated = false;
};

}  // namespace telvo::optionenvironment
