/*
 * Stores option descriptions and translates them into what boost::program_options needs for
 * parsing and for help text. Registration appends to a list, and the read methods walk that list
 * first and then recurse into the subsections, so a section's own options come before nested ones.
 * Positional options are the exception: they are read from the section itself only, which is why
 * addSection refuses a subsection that has one. Apart from addOptionChaining, which throws,
 * failures come back as an InternalError Status, or as text from the two usage methods.
 */
#include "telvo/util/options/option_section.h"

#include <iostream>
#include <limits>
#include <sstream>

#include <boost/program_options.hpp>

#include "telvo/foundation/assert_util.h"

namespace po = boost::program_options;

namespace telvo::optionenvironment {

namespace {

// Help lines are 80 columns wide with at least 40 kept for the description. The library needs the
// second number to stay below the first.
constexpr unsigned kHelpLineLength = 80;
constexpr unsigned kHelpMinDescriptionLength = 40;

std::unique_ptr<po::options_description> makeBoostGroup(const std::string& caption) {
    if (caption.empty())
        return std::make_unique<po::options_description>(kHelpLineLength,
                                                          kHelpMinDescriptionLength);
    return std::make_unique<po::options_description>(caption, kHelpLineLength,
                                                      kHelpMinDescriptionLength);
}

Status optionSectionError(const std::string& reason) {
    return Status(ErrorCode::InternalError, reason);
}

// A program_options value of type T carrying the option's implicit and
// default values, read with the getters that storage code uses.
template <typename T>
Status makeTypedValue(const Value& defaultValue,
                      const Value& implicitValue,
                      std::unique_ptr<po::value_semantic>* out) {
    // Held by a smart pointer until both values are read, so the early returns free it and leave
    // out untouched.
    std::unique_ptr<po::typed_value<T>> typed(po::value<T>());
    if (!implicitValue.isEmpty()) {
        T implicitTyped{};
        // The stored Value may have another type than T, since setDefault keeps an Int given to a
        // Long option as an Int. get decides whether it can be read as T, and its failure is
        // reported here.
        Status read = implicitValue.get(&implicitTyped);
        if (!read.isOK())
            return optionSectionError("Error getting implicit value: " + read.toString());
        typed->implicit_value(implicitTyped);
    }
    if (!defaultValue.isEmpty()) {
        T defaultTyped{};
        Status read = defaultValue.get(&defaultTyped);
        if (!read.isOK())
            return optionSectionError("Error getting default value: " + read.toString());
        typed->default_value(defaultTyped);
    }
    *out = std::move(typed);
    return Status::OK();
}

// Lists arrive as plain string tokens; the parsers join repeated ones and
// split map entries themselves, so no default or implicit value can apply.
Status makeListValue(const char* listKind,
                     const Value& defaultValue,
                     const Value& implicitValue,
                     std::unique_ptr<po::value_semantic>* out) {
    if (!implicitValue.isEmpty())
        return optionSectionError(std::string("Implicit value not supported for ") + listKind);
    if (!defaultValue.isEmpty())
        return optionSectionError(std::string("Default value not supported for ") + listKind);
    out->reset(po::value<std::vector<std::string>>());
    return Status::OK();
}

// Picks the C++ type the library parses an option into. Every type chosen here must also be known
// to boostAnyToValue in the parser, or a parsed value of that type fails there as unrecognized.
Status boostValueForType(OptionType type,
                         const Value& defaultValue,
                         const Value& implicitValue,
                         std::unique_ptr<po::value_semantic>* out) {
    switch (type) {
        case OptionType::StringVector:
            return makeListValue("string vector", defaultValue, implicitValue, out);
        case OptionType::StringMap:
            return makeListValue("string map", defaultValue, implicitValue, out);
        case OptionType::Bool:
            return makeTypedValue<bool>(defaultValue, implicitValue, out);
        case OptionType::Double:
            return makeTypedValue<double>(defaultValue, implicitValue, out);
        case OptionType::Int:
            return makeTypedValue<std::int32_t>(defaultValue, implicitValue, out);
        case OptionType::Long:
            return makeTypedValue<Long32>(defaultValue, implicitValue, out);
        case OptionType::String:
            return makeTypedValue<std::string>(defaultValue, implicitValue, out);
        case OptionType::UnsignedLongLong:
            return makeTypedValue<std::uint64_t>(defaultValue, implicitValue, out);
        case OptionType::Unsigned:
            return makeTypedValue<std::uint32_t>(defaultValue, implicitValue, out);
        case OptionType::Switch:
            // A bool_switch takes no token and reports false when the option is not given. The
            // option's own default and implicit value are not passed on.
            out->reset(po::bool_switch());
            return Status::OK();
        case OptionType::None:
            break;
    }
    // Reached for None and for a number outside the enumeration, as every other case returns.
    return optionSectionError("Unrecognized option type: " +
                         std::to_string(static_cast<std::int32_t>(type)));
}

}  // namespace

OptionDescription& OptionSection::addOptionChaining(const std::string& dottedName,
                                                    const std::string& singleName,
                                                    OptionType type,
                                                    const std::string& description) {
    // Both checks run before anything is appended, so a throw leaves the section as it was. Single
    // names are compared as whole strings: "port" and "port,p" do not clash here. Empty ones are
    // exempt, so that several YAML-only options can go without a single name.
    for (const OptionDescription& existing : _options) {
        if (existing._dottedName == dottedName)
            throw DBException("Attempted to register option with duplicate dottedName: " +
                                  dottedName,
                              ErrorCode::InternalError);
        if (!singleName.empty() && existing._singleName == singleName)
            throw DBException("Attempted to register option with duplicate singleName: " +
                                  singleName,
                              ErrorCode::InternalError);
    }
    _options.push_back(OptionDescription(dottedName, singleName, type, description));
    return _options.back();
}

Status OptionSection::addSection(const OptionSection& subSection) {
    // Looking at the subsection's direct options is enough, because its nested sections passed
    // this same check when they were added to it.
    for (const OptionDescription& option : subSection._options) {
        if (option._positionalFrom != -1)
            return optionSectionError("Attempted to add subsection with positional option: " +
                                 option._dottedName);
    }
    // A copy is stored, so options added to the caller's object afterwards do not show up here.
    _subSections.push_back(subSection);
    return Status::OK();
}

Status OptionSection::getBoostOptions(po::options_description* boostOptions,
                                      bool visibleOnly,
                                      bool includeDefaults,
                                      SourceSet sources) const {
    for (const OptionDescription& option : _options) {
        // sources is a bit mask: one shared bit is enough, so CommandLine | IniFile selects
        // options allowed in either.
        if ((visibleOnly && !option._isVisible) || !(sources & option._allowedSources))
            continue;

        std::unique_ptr<po::value_semantic> boostValue;
        // The parsers pass includeDefaults as false, so that a default is not mistaken for
        // something the user gave; helpString passes true. A list option with a default therefore
        // fails only in the second case.
        Status made = boostValueForType(option._type,
                                        includeDefaults ? option._defaultValue : Value(),
                                        option._implicitValue,
                                        &boostValue);
        if (!made.isOK())
            return optionSectionError("Error getting boost type for option \"" + option._dottedName +
                                 "\": " + made.toString());

        // Comes after the source filter, so a YAML-only option without a single name is skipped
        // before it can fail here.
        if (option._singleName.empty())
            return optionSectionError(
                "Single name is empty for option \"" + option._dottedName +
                "\", but trying to use it on the command line or INI config file.  Only options "
                "that are exclusive to the YAML config file can have an empty single name");

        // The library takes ownership of the released pointer. Nothing may return between the
        // checks above and this call once the pointer is released.
        boostOptions->add_options()(
            option._singleName.c_str(), boostValue.release(), option._description.c_str());
    }

    for (const OptionSection& subSection : _subSections) {
        std::unique_ptr<po::options_description> group = makeBoostGroup(subSection._name);
        // The group must be filled before it is added, because add copies what it holds at that
        // moment; the local group can then go away.
        Status status =
            subSection.getBoostOptions(group.get(), visibleOnly, includeDefaults, sources);
        if (!status.isOK())
            return status;
        boostOptions->add(*group);
    }
    return Status::OK();
}

// Feeds the library the positional options in order of position, though they may be registered in
// any order. Each pass takes the options that start at the expected position and leaves later ones
// for the next pass. With 2 to 2 registered before 1 to 1, the first pass skips the former and
// takes the latter, and the second pass takes the one at 2. A pass that takes nothing ends in an
// error, so the loop always finishes.
Status OptionSection::getBoostPositionalOptions(
    po::positional_options_description* boostPositionalOptions) const {
    std::list<const OptionDescription*> remaining;
    for (const OptionDescription& option : _options) {
        if (option._positionalFrom != -1)
            remaining.push_back(&option);
    }

    std::int32_t expectedPosition = 1;
    while (!remaining.empty()) {
        bool tookOne = false;
        for (auto it = remaining.begin(); it != remaining.end();) {
            const OptionDescription& option = **it;
            // That position is already taken. After a range 1 to 2 the next expected position is
            // 3, so an option starting at 2 overlaps.
            if (option._positionalFrom < expectedPosition)
                return optionSectionError(
                    "Found option with overlapping positional range:   Expected next option at "
                    "position: " +
                    std::to_string(expectedPosition) + ", but \"" + option._dottedName +
                    "\" starts at position: " + std::to_string(option._positionalFrom));
            if (option._positionalFrom > expectedPosition) {
                ++it;
                continue;
            }

            // -1 is the library's count for "no limit" and stays in place for an open range.
            int count = -1;
            if (option._positionalTo == -1) {
                // The option itself is still in the list, so a size above 1 means others are
                // waiting, and none can follow an unlimited one.
                if (remaining.size() > 1)
                    return optionSectionError(
                        "Found positional option with infinite count, but still have more "
                        "positional options registered");
            } else {
                // Both ends belong to the range: 2 to 3 gives a count of 2.
                count = option._positionalTo - option._positionalFrom + 1;
            }
            boostPositionalOptions->add(option._dottedName.c_str(), count);
            // For an unlimited option this subtracts 1, which has no effect: it was the last one,
            // so the position is not read again.
            expectedPosition += count;
            tookOne = true;
            it = remaining.erase(it);
        }
        // A gap. With ranges 1 to 1 and 3 to 3, the second pass expects position 2, finds only the
        // option at 3 and reports 2.
        if (!tookOne && !remaining.empty())
            return optionSectionError("Did not find option at position: " +
                                 std::to_string(expectedPosition));
    }
    return Status::OK();
}

std::string OptionSection::helpString() const {
    std::unique_ptr<po::options_description> help = makeBoostGroup(_name);
    // Visible options only, with their defaults shown. YAML-only options share no bit with these
    // sources and are left out.
    Status status = getBoostOptions(help.get(), true, true, CommandLine | IniFile);
    if (!status.isOK())
        return "Error constructing help string: " + status.toString();
    std::ostringstream text;
    text << *help;
    return text.str();
}

std::string OptionSection::positionalUsage(const std::string& programName) const {
    po::positional_options_description positional;
    Status status = getBoostPositionalOptions(&positional);
    if (!status.isOK())
        return "Error constructing help string: " + status.toString();

    std::string usage = programName;
    // The library gives the highest unsigned number as the total when the last option is
    // unlimited.
    const unsigned total = positional.max_total_count();
    const bool unlimited = total == std::numeric_limits<unsigned>::max();
    const std::string trailingName = unlimited ? positional.name_for_position(total) : "";
    // Library positions count from 0. An option that covers two positions is printed twice, while
    // the unlimited one is printed once with dots. The break is essential there, as the loop would
    // otherwise run up to the highest unsigned number.
    for (unsigned position = 0; position < total; ++position) {
        const std::string& name = positional.name_for_position(position);
        if (unlimited && name == trailingName) {
            usage += " [" + name + " ... ]";
            break;
        }
        usage += " [" + name + "]";
    }
    return usage;
}

Status OptionSection::collectDefaults(std::map<Key, Value>* values) const {
    for (const OptionDescription& option : _options) {
        if (!option._defaultValue.isEmpty())
            (*values)[option._dottedName] = option._defaultValue;
    }
    // Runs after the section's own defaults, so a nested default overwrites one of the same dotted
    // name. The nested status can be ignored because this method returns nothing but OK.
    for (const OptionSection& subSection : _subSections)
        subSection.collectDefaults(values);
    return Status::OK();
}

Status OptionSection::listAllOptions(std::vector<OptionDescription>* options) const {
    std::vector<const OptionDescription*> listed;
    Status status = listAllOptions(&listed);
    // The copies are made even when the listing failed, so the caller gets the options found
    // before the failure together with the error.
    options->reserve(options->size() + listed.size());
    for (const OptionDescription* option : listed)
        options->push_back(*option);
    return status;
}

Status OptionSection::listAllOptions(std::vector<const OptionDescription*>* options) const {
    for (const OptionDescription& option : _options) {
        // Checked before the append, so the offending option is not in the list. A YAML-only
        // option may have an empty single name.
        if (option._singleName.empty() && (option._allowedSources & (CommandLine | IniFile)))
            return optionSectionError(
                "Found option allowed on the command line with an empty singleName: " +
                option._dottedName);
        options->push_back(&option);
    }
    for (const OptionSection& subSection : _subSections) {
        Status status = subSection.listAllOptions(options);
        if (!status.isOK())
            return status;
    }
    return Status::OK();
}

Status OptionSection::collectConstraints(
    std::vector<std::shared_ptr<Constraint>>* constraints) const {
    // Copies the handles, so the collected constraints live at least as long as the caller's
    // vector.
    for (const OptionDescription& option : _options)
        constraints->insert(
            constraints->end(), option._constraintList.begin(), option._constraintList.end());
    for (const OptionSection& subSection : _subSections)
        subSection.collectConstraints(constraints);
    return Status::OK();
}

// Prints to standard output, with the type as its number. The outermost section's own name is not
// printed; names appear only for subsections.
void OptionSection::dump() const {
    for (const OptionDescription& option : _options) {
        std::cout << " _dottedName: " << option._dottedName
                  << " _singleName: " << option._singleName
                  << " _type: " << static_cast<std::int32_t>(option._type)
                  << " _description: " << option._description
                  << " _isVisible: " << (option._isVisible ? 1 : 0) << std::endl;
    }
    for (const OptionSection& subSection : _subSections) {
        std::cout << "Section Name: " << subSection._name << std::endl;
        subSection.dump();
    }
}

}  // namespace telvo::optionenvironment
