// OptionDescription: the registration record of one start-up option: its
// dotted name (its key in the environment), its command-line and INI name, its
// type, help text and visibility, default and implicit values, whether values
// from several sources accumulate, the sources that may set it, its positional
// range and its constraints.
//
// Descriptions are made only by OptionSection::addOptionChaining; the
// registering code chains the setters on the reference it gets back. A setter
// that makes no sense for the option throws DBException code 1 and changes
// nothing. Copies share their constraint objects; the last description
// holding a constraint destroys it. Descriptions are built on the start-up
// thread and only read afterwards; no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "telvo/foundation/status.h"
#include "telvo/util/options/value.h"

namespace telvo::optionenvironment {

class Constraint;

// Which sources may set an option: a bit set.
enum SourceSet : std::int32_t {
    CommandLine = 1,
    IniFile = 2,
    YamlFile = 4,
    AnySource = 7,
};

constexpr SourceSet operator|(SourceSet a, SourceSet b) {
    return static_cast<SourceSet>(static_cast<std::int32_t>(a) | static_cast<std::int32_t>(b));
}

// OK when the Value can be read as the declared type (through the same
// getters that storage code uses); the getter's TypeMismatch otherwise, and
// InternalError for a type that takes no default at all.
Status checkValueType(OptionType type, Value value);

class OptionDescription {
public:
    // Setters return the description, so that registrations chain them.
    OptionDescription& hidden();
    OptionDescription& setSources(SourceSet sources);
    OptionDescription& setDefault(Value defaultValue);
    OptionDescription& setImplicit(Value implicitValue);
    OptionDescription& composing();
    // Positions count from 1; an end of -1 takes every remaining argument.
    OptionDescription& positional(std::int32_t start, std::int32_t end);
    // Takes ownership of a newly created constraint.
    OptionDescription& addConstraint(Constraint* constraint);
    OptionDescription& incompatibleWith(const std::string& otherDottedName);
    OptionDescription& requiresOption(const std::string& otherDottedName);
    OptionDescription& validRange(std::int32_t min, std::int32_t max);
    OptionDescription& format(const std::string& regexFormat, const std::string& displayFormat);

    std::string _dottedName;
    std::string _singleName;  // boost syntax: "port", or "host,h" with a short alias
    OptionType _type;
    std::string _description;
    bool _isVisible = true;
    Value _defaultValue;
    Value _implicitValue;
    bool _composing = false;
    SourceSet _allowedSources = AnySource;
    std::int32_t _positionalFrom = -1;  // -1: not positional
    std::int32_t _positionalTo = -1;    // -1: all remaining arguments
    std::vector<std::shared_ptr<Constraint>> _constraintList;

private:
    friend class OptionSection;

    OptionDescription(const std::string& dottedName,
                      const std::string& singleName,
                      OptionType type,
                      const std::string& description)
        : _dottedName(dottedName), _singleName(singleName), _type(type), _description(description) {}

    [[noreturn]] void refuse(const std::string& reason) const;

    // The value, unless a default or implicit value ("default", "implicit")
    // is refused for this option.
    Value checkedValue(const std::string& kind, const Value& value) const;
};

}  // namespace telvo::optionenvironment
