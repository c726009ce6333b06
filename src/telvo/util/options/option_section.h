// OptionSection: a named, ordered group of option descriptions with nested
// subsections. The parsers learn from it which options exist: they ask it for
// program_options descriptions filtered by source, for the positional
// options, for the flat list of all options, and for the defaults and
// constraints to hand to the environment. Its help string is the usage text.
//
// A section owns its descriptions; the reference addOptionChaining returns
// stays valid while the section lives (the list never moves its elements).
// Copying a section copies everything deeply except the constraint objects,
// which copies share. Sections are filled and read on the start-up thread;
// no lock.
//
// The program_options types are only declared here, so that registering
// code does not pull in boost.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "telvo/foundation/status.h"
#include "telvo/util/options/option_description.h"
#include "telvo/util/options/value.h"

namespace boost::program_options {
class options_description;
class positional_options_description;
}  // namespace boost::program_options

namespace telvo::optionenvironment {

class OptionSection {
public:
    explicit OptionSection(const std::string& name = "") : _name(name) {}

    // Appends a new description and returns it for the setters; throws
    // DBException code 1 when the dotted name, or a non-empty single name, is
    // already one of this section's own options.
    OptionDescription& addOptionChaining(const std::string& dottedName,
                                         const std::string& singleName,
                                         OptionType type,
                                         const std::string& description);

    // Appends a copy; refused when the subsection holds a positional option.
    Status addSection(const OptionSection& subSection);

    // Adds the options that pass the filter (visible ones only when asked,
    // sharing a bit with sources) and each subsection as a group.
    Status getBoostOptions(boost::program_options::options_description* boostOptions,
                           bool visibleOnly,
                           bool includeDefaults,
                           SourceSet sources) const;

    Status getBoostPositionalOptions(
        boost::program_options::positional_options_description* boostPositionalOptions) const;

    // The help text, or "Error constructing help string: " and the failure.
    std::string helpString() const;

    // "<program> [a] [b ... ]" for the positional options.
    std::string positionalUsage(const std::string& programName) const;

    // The defaults by dotted name; a later section's default replaces an
    // earlier one.
    Status collectDefaults(std::map<Key, Value>* values) const;

    // Appends copies of every option, subsections after the section's own.
    // An option allowed on the command line or in an INI file without a
    // single name fails the listing; the options before it stay appended.
    Status listAllOptions(std::vector<OptionDescription>* options) const;

    // The same listing as pointers to the section's own descriptions, which
    // stay valid while the section lives.
    Status listAllOptions(std::vector<const OptionDescription*>* options) const;

    // The shared constraint handles of every option, in registration order.
    Status collectConstraints(std::vector<std::shared_ptr<Constraint>>* constraints) const;

    void dump() const;

    const std::string& name() const {
        return _name;
    }

private:
    std::string _name;
    std::list<OptionSection> _subSections;
    std::list<OptionDescription> _options;
};

}  // namespace telvo::optionenvironment
