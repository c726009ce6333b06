// Constraints on the values of an option environment, tested when the
// environment is validated: a number within bounds, two options that exclude
// each other, an option that needs another, a string of a given format, a
// value that must not change once set.
//
// Option descriptions create and own them (shared handles); environments
// only point at them. A check reads the environment through
// Environment::get, so a default counts as a value. Only the immutability
// check keeps state (the remembered value); none of them locks, so one
// constraint is checked by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "telvo/foundation/status.h"
#include "telvo/util/options/value.h"

namespace telvo::optionenvironment {

class Environment;

class Constraint {
public:
    virtual ~Constraint() = default;

    // OK when the rule holds; failures of the rule itself are BadValue.
    virtual Status check(const Environment& env) = 0;
};

class KeyConstraint : public Constraint {
public:
    explicit KeyConstraint(const Key& key) : _key(key) {}

protected:
    Key _key;
};

// The value, read as a Long (Long or Int), lies within [min, max].
class NumericKeyConstraint : public KeyConstraint {
public:
    NumericKeyConstraint(const Key& key, std::int32_t min, std::int32_t max)
        : KeyConstraint(key), _min(min), _max(max) {}

    Status check(const Environment& env) override;

private:
    std::int32_t _min;
    std::int32_t _max;
};

class MutuallyExclusiveKeyConstraint : public KeyConstraint {
public:
    MutuallyExclusiveKeyConstraint(const Key& key, const Key& otherKey)
        : KeyConstraint(key), _otherKey(otherKey) {}

    Status check(const Environment& env) override;

private:
    Key _otherKey;
};

// When the key has a value, the other key must have one too.
class RequiresOtherKeyConstraint : public KeyConstraint {
public:
    RequiresOtherKeyConstraint(const Key& key, const Key& otherKey)
        : KeyConstraint(key), _otherKey(otherKey) {}

    Status check(const Environment& env) override;

private:
    Key _otherKey;
};

// The string value must match the PCRE pattern as a whole; displayFormat is
// what a failure shows the user instead of the pattern.
class StringFormatKeyConstraint : public KeyConstraint {
public:
    StringFormatKeyConstraint(const Key& key,
                              const std::string& regexFormat,
                              const std::string& displayFormat)
        : KeyConstraint(key), _regexFormat(regexFormat), _displayFormat(displayFormat) {}

    Status check(const Environment& env) override;

private:
    std::string _regexFormat;
    std::string _displayFormat;
};

// The first check that finds a value remembers it; a later check that finds
// another value fails. An unset key fails with NoSuchKey.
class ImmutableKeyConstraint : public KeyConstraint {
public:
    explicit ImmutableKeyConstraint(const Key& key) : KeyConstraint(key) {}

    Status check(const Environment& env) override;

private:
    Value _rememberedValue;
};

}  // namespace telvo::optionenvironment
