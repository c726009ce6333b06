/*
 * Turns command line arguments and configuration text into one Environment, using the options
 * registered in an OptionSection. For each source, boost::program_options parses against
 * descriptions made by getBoostOptions, and the resulting variables are converted to Values stored
 * under dotted names. run parses the command line first, since it may name a config file, then
 * joins the composing options of both sources and finally fills the result with defaults, config
 * values, command line values and joined values in that order. Errors travel as Status; the
 * library's own exceptions are caught in the two parse methods.
 */
#include "telvo/util/options/options_parser.h"

#include <map>
#include <sstream>

#include <boost/program_options.hpp>

#include "telvo/foundation/assert_util.h"
#include "telvo/util/options/constraints.h"

namespace po = boost::program_options;

namespace telvo::optionenvironment {

namespace {

// boost's Unix style without sticky short options and without guessing of
// abbreviated names, plus long names written with one dash, so that "-vvv"
// is the long option "vvv".
constexpr int kCommandLineStyle = po::command_line_style::allow_long |
    po::command_line_style::allow_short | po::command_line_style::allow_dash_for_short |
    po::command_line_style::long_allow_adjacent | po::command_line_style::long_allow_next |
    po::command_line_style::short_allow_adjacent | po::command_line_style::short_allow_next |
    po::command_line_style::allow_long_disguise;
// The bits add up as 1+2+4+16+32+64+128+4096. A changed style stops the build until this number is
// changed with it.
static_assert(kCommandLineStyle == 4343);

Status badValue(const std::string& reason) {
    return Status(ErrorCode::BadValue, reason);
}

Status internalError(const std::string& reason) {
    return Status(ErrorCode::InternalError, reason);
}

// The long name part of a single name in boost syntax ("name" or "name,c").
Status longNameOf(const std::string& singleName, std::string* longName) {
    const std::size_t comma = singleName.find(',');
    if (comma == std::string::npos) {
        *longName = singleName;
        return Status::OK();
    }
    // Exactly one character must follow the comma. For "port,p" the comma is at 4 and 4 + 2 equals
    // the size 6; "port," has size 5 and "port,pt" size 7, so both are refused.
    if (comma + 2 != singleName.size())
        return badValue("Unexpected comma in option name: \"" + singleName +
                        "\": option name must be in the format \"option,o\" or \"option\", "
                        "where \"option\" is the long name and \"o\" is the optional one "
                        "character short alias");
    *longName = singleName.substr(0, comma);
    return Status::OK();
}

Status stringMapFromTokens(const OptionDescription& option,
                           const StringVector& tokens,
                           StringMap* result) {
    for (const std::string& token : tokens) {
        // Only the first '=' splits, so "a=b=c" gives the key a with the value b=c, and "a=" gives
        // an empty value.
        const std::size_t equals = token.find('=');
        if (equals == std::string::npos)
            return badValue("Illegal option assignment: \"" + token + "\"");
        const std::string key = token.substr(0, equals);
        const std::string value = token.substr(equals + 1);
        // emplace keeps the first entry. Repeating the same pair is harmless, while a=1 followed
        // by a=2 is an error.
        auto [existing, inserted] = result->emplace(key, value);
        if (!inserted && existing->second != value)
            return badValue("Key Value Option: " + option._dottedName +
                            " has a duplicate key from the same source: " + key);
    }
    return Status::OK();
}

template <typename T>
bool anyHolds(const boost::any& anyValue, Value* value) {
    // The type must match exactly and nothing is converted, so false means value was left
    // untouched and the next type can be tried.
    if (anyValue.type() != typeid(T))
        return false;
    *value = Value(boost::any_cast<T>(anyValue));
    return true;
}

// Reads a composing option's list or map from an environment; a key that is
// not there reads as empty.
template <typename T>
Status readComposable(const Environment& environment,
                      const Key& key,
                      const std::string& failurePrefix,
                      T* out,
                      bool* found) {
    Status status = environment.get(key, out);
    *found = status.isOK();
    // found separates a missing key, which is no error, from one holding an empty list or map.
    if (status.isOK() || status == ErrorCode::NoSuchKey)
        return Status::OK();
    return internalError(failurePrefix + status.toString());
}

// Joins the source's list or map into the destination's: list elements
// after the destination's, map entries replacing those of the same key.
void joinComposed(StringVector* dest, const StringVector& source) {
    dest->insert(dest->end(), source.begin(), source.end());
}

void joinComposed(StringMap* dest, const StringMap& source) {
    for (const auto& [key, value] : source)
        (*dest)[key] = value;
}

// Adds one option's value from source to what dest already holds under the same key. If source has
// no such key, dest stays untouched, so no empty entry is created for an option nobody gave. When
// dest holds {"x"} and source {"y"}, dest ends with {"x", "y"}.
template <typename T>
Status composeValue(const OptionDescription& option,
                    const std::string& kind,
                    const Environment& source,
                    Environment* dest) {
    T sourceValue;
    T destValue;
    bool found = false;
    Status status = readComposable(source, option._dottedName,
                                   "Error getting composable " + kind + " value from source: ",
                                   &sourceValue, &found);
    // When the key is missing, status is OK here, so this returns success.
    if (!status.isOK() || !found)
        return status;
    status = readComposable(*dest, option._dottedName,
                            "Error getting composable " + kind + " value from dest: ",
                            &destValue, &found);
    // found is not checked for dest: on the first source the key is missing there and the join
    // starts from an empty value.
    if (!status.isOK())
        return status;
    joinComposed(&destValue, sourceValue);
    return dest->set(option._dottedName, Value(destValue));
}

// The option name in a program_options error without the dashes that the
// library itself puts before it.
std::string bareOptionName(const po::error_with_option_name& e) {
    std::string name = e.get_option_name();
    // "--port" gives a start of 2 and the result "port". A name made of dashes alone gives an
    // empty string.
    const std::size_t start = name.find_first_not_of('-');
    return start == std::string::npos ? std::string() : name.substr(start);
}

// The text of a library error, built here rather than by the error itself.
// The library's own formatting replaces each placeholder of its template
// until none is left, also inside names and values it has already put in, so
// an option name or value from the user that holds a placeholder (such as
// "%original_token%") makes it loop forever and one holding another
// placeholder comes out altered. Here each placeholder of the template is
// replaced once and the user's text is copied as it is; the wording is the
// library's. Derived from the error class only to read the parts it keeps
// protected; never constructed.
class ErrorMessage : public po::error_with_option_name {
public:
    static std::string of(const po::error& e) {
        // Errors that carry no option name have no template to fill, so their own text is used.
        const auto* named = dynamic_cast<const po::error_with_option_name*>(&e);
        return named ? formatted(*named) : std::string(e.what());
    }

private:
    static std::string formatted(const po::error_with_option_name& e) {
        // Naming the member through ErrorMessage is what the access rules demand: a derived class
        // may form a pointer to a protected member only through itself. The pointer still has the
        // base class's type and so can be applied to e. The map is copied because two entries are
        // added to it.
        std::map<std::string, std::string> substitutions = e.*(&ErrorMessage::m_substitutions);
        substitutions["canonical_option"] = (e.*(&ErrorMessage::get_canonical_option_name))();
        substitutions["prefix"] = (e.*(&ErrorMessage::get_canonical_option_prefix))();

        // A placeholder without a value takes the library's fallback wording.
        std::string text = e.m_error_template;
        // Each fallback is a pair: a piece of the template and the wording that takes its place.
        // This has to happen before any value is put in, while text consists of the library's
        // wording alone.
        for (const auto& [name, fallback] : e.*(&ErrorMessage::m_substitution_defaults)) {
            const auto value = substitutions.find(name);
            if (value == substitutions.end() || value->second.empty())
                text = replacedOnce(text, fallback.first, fallback.second);
        }

        // Values go into message and never back into text, so a '%' inside a value is not looked
        // at again.
        std::string message;
        std::size_t next = 0;
        while (next < text.size()) {
            const std::size_t open = text.find('%', next);
            const std::size_t close =
                open == std::string::npos ? std::string::npos : text.find('%', open + 1);
            // No complete pair of '%' is left, so the rest is plain text.
            if (close == std::string::npos) {
                message.append(text, next, std::string::npos);
                break;
            }
            const auto value = substitutions.find(text.substr(open + 1, close - open - 1));
            if (value == substitutions.end()) {
                // Not a placeholder; its closing '%' may open the next one.
                message.append(text, next, close - next);
                // In "50% of %prefix%" the first pair encloses " of ", which is no placeholder.
                // The text up to the second '%' at 7 is copied and the search resumes at that
                // sign, so "%prefix%" is still found.
                next = close;
                continue;
            }
            message.append(text, next, open - next);
            message += value->second;
            next = close + 1;
        }
        return message;
    }

    // Every occurrence of from in text replaced by to, in one pass.
    static std::string replacedOnce(const std::string& text,
                                    const std::string& from,
                                    const std::string& to) {
        // An empty search string would match at the same position forever.
        if (from.empty())
            return text;
        std::string result;
        std::size_t next = 0;
        // The search resumes behind the match in the source text, so a replacement that contains
        // the searched string is not replaced again.
        for (std::size_t found; (found = text.find(from, next)) != std::string::npos;
             next = found + from.size())
            result.append(text, next, found - next).append(to);
        return result.append(text, next, std::string::npos);
    }
};

}  // namespace

Status boostAnyToValue(const boost::any& anyValue, Value* value) {
    try {
        // The first type that matches ends the chain. Since matches are exact, the order of the
        // types does not affect the result. The list must cover the types that boostValueForType
        // in OptionSection hands to the library.
        if (anyHolds<StringVector>(anyValue, value) || anyHolds<bool>(anyValue, value) ||
            anyHolds<double>(anyValue, value) || anyHolds<std::int32_t>(anyValue, value) ||
            anyHolds<Long32>(anyValue, value) || anyHolds<std::string>(anyValue, value) ||
            anyHolds<std::uint64_t>(anyValue, value) || anyHolds<std::uint32_t>(anyValue, value))
            return Status::OK();
    } catch (const boost::bad_any_cast& e) {
        return internalError(std::string("boost::any_cast threw exception: ") + e.what());
    }
    return internalError("Unrecognized type: " + demangleName(anyValue.type()) +
                         " in any to Value conversion");
}

Status addBoostVariablesToEnvironment(const po::variables_map& vm,
                                      const OptionSection& options,
                                      Environment* environment) {
    // These pointers refer to descriptions inside options, which is not changed during the call.
    std::vector<const OptionDescription*> allOptions;
    Status status = options.listAllOptions(&allOptions);
    if (!status.isOK())
        return status;

    for (const OptionDescription* listed : allOptions) {
        const OptionDescription& option = *listed;
        std::string longName;
        status = longNameOf(option._singleName, &longName);
        if (!status.isOK())
            return status;
        // The library files an option under its long name, without the alias. Options not given,
        // or not allowed in this source, have no entry and are skipped, so the environment holds
        // only what the source supplied.
        if (!vm.count(longName))
            continue;

        Value value;
        status = boostAnyToValue(vm[longName].value(), &value);
        if (!status.isOK())
            return status;

        if (option._type == OptionType::Switch) {
            // The library reports every switch; only the ones given count.
            bool given = false;
            status = value.get(&given);
            if (!status.isOK())
                return status;
            // Storing the false would let a switch missing from the command line count as given
            // and compete with a true from the config file.
            if (!given)
                continue;
        } else if (option._type == OptionType::StringMap) {
            // Map options are parsed as a list of "key=value" tokens and become a map only here.
            StringVector tokens;
            status = value.get(&tokens);
            if (!status.isOK())
                return status;
            StringMap map;
            status = stringMapFromTokens(option, tokens, &map);
            if (!status.isOK())
                return status;
            value = Value(map);
        }

        // A failure stops at this option; those stored before it remain in the environment.
        status = environment->set(option._dottedName, value);
        if (!status.isOK())
            return status;
    }
    return Status::OK();
}

Status addCompositions(const OptionSection& options, const Environment& source, Environment* dest) {
    std::vector<const OptionDescription*> allOptions;
    Status status = options.listAllOptions(&allOptions);
    if (!status.isOK())
        return status;

    for (const OptionDescription* listed : allOptions) {
        const OptionDescription& option = *listed;
        // Options that do not compose are left out of dest; run carries them over with setAll.
        if (!option._composing)
            continue;
        if (option._type == OptionType::StringVector) {
            status = composeValue<StringVector>(option, "vector", source, dest);
        } else if (option._type == OptionType::StringMap) {
            status = composeValue<StringMap>(option, "map", source, dest);
        } else {
            // composing() refuses other types at registration, so this catches a flag that was set
            // on the field directly.
            return internalError(
                "Found composable option that is not of StringVector or StringMap Type: " +
                option._dottedName);
        }
        if (!status.isOK())
            return status;
    }
    return Status::OK();
}

Status copyDefaultsToEnvironment(const OptionSection& options, Environment* environment) {
    // Gathering into a map first settles options of the same dotted name in several sections: each
    // key is passed on once, with the last default found.
    std::map<Key, Value> defaults;
    Status status = options.collectDefaults(&defaults);
    if (!status.isOK())
        return status;
    for (const auto& [key, value] : defaults) {
        status = environment->setDefault(key, value);
        if (!status.isOK())
            return status;
    }
    return Status::OK();
}

Status copyConstraintsToEnvironment(const OptionSection& options, Environment* environment) {
    // These handles vanish on return and Environment is given plain pointers. Ownership stays with
    // the option descriptions, so each pointer is valid only while a section still holds its
    // constraint.
    std::vector<std::shared_ptr<Constraint>> constraints;
    Status status = options.collectConstraints(&constraints);
    if (!status.isOK())
        return status;
    for (const std::shared_ptr<Constraint>& constraint : constraints)
        environment->addConstraint(constraint.get());
    return Status::OK();
}

Status OptionsParser::parseCommandLine(const OptionSection& options,
                                       const std::vector<std::string>& argv,
                                       Environment* target) {
    po::options_description boostOptions(80, 40);
    po::positional_options_description boostPositionalOptions;
    po::variables_map vm;

    // Hidden options are included, since they are hidden from the help text but still accepted.
    // Defaults are left out, so that a default never looks like an argument the user typed.
    Status status = options.getBoostOptions(&boostOptions, false, false, CommandLine);
    if (!status.isOK())
        return status;
    status = options.getBoostPositionalOptions(&boostPositionalOptions);
    if (!status.isOK())
        return status;

    // The program's name is not an argument.
    const std::vector<std::string> arguments(argv.empty() ? argv.end() : argv.begin() + 1,
                                             argv.end());
    try {
        // Both the parser and store can throw: the parser on the form of the arguments, store when
        // it converts a token to the option's type. The conversion to Values is inside the try as
        // well.
        po::store(po::command_line_parser(arguments)
                      .options(boostOptions)
                      .positional(boostPositionalOptions)
                      .style(kCommandLineStyle)
                      .run(),
                  vm);
        return addBoostVariablesToEnvironment(vm, options, target);
    } catch (const po::multiple_occurrences& e) {
        // multiple_occurrences derives from po::error, so its handler must stand first or it would
        // never run. The dashes are stripped from the name and written again here.
        return badValue("Error parsing command line:  Multiple occurrences of option \"--" +
                        bareOptionName(e) + "\"");
    } catch (const po::error& e) {
        return badValue("Error parsing command line: " + ErrorMessage::of(e));
    }
}

Status OptionsParser::parseINIConfigFile(const OptionSection& options,
                                         const std::string& contents,
                                         Environment* target) {
    po::options_description boostOptions(80, 40);
    po::variables_map vm;

    // Positional options have no meaning in a file, so unlike the command line only named options
    // are set up.
    Status status = options.getBoostOptions(&boostOptions, false, false, IniFile);
    if (!status.isOK())
        return status;

    std::istringstream is(contents);
    try {
        // The false refuses keys that are not registered for INI files, so an unknown name is
        // reported as an error.
        po::store(po::parse_config_file(is, boostOptions, false), vm);
        return addBoostVariablesToEnvironment(vm, options, target);
    } catch (const po::multiple_occurrences& e) {
        // Reported without dashes, as options in a file are written without them.
        return badValue("Error parsing INI config file:  Multiple occurrences of option \"" +
                        bareOptionName(e) + "\"");
    } catch (const po::error& e) {
        return badValue("Error parsing INI config file: " + ErrorMessage::of(e));
    }
}

Status OptionsParser::run(const OptionSection& options,
                          const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env,
                          Environment* result) {
    (void)env;
    // Each source gets its own environment, so that composing options can be joined from both and
    // result stays untouched until parsing and joining have succeeded.
    Environment commandLineEnvironment;
    Environment configEnvironment;
    Environment composedEnvironment;

    Status status = parseCommandLine(options, argv, &commandLineEnvironment);
    if (!status.isOK())
        return status;

    Value configValue;
    // Read from the command line alone, under the dotted name "config". A missing key means there
    // is no file and configEnvironment stays empty; any other failure ends the run.
    status = commandLineEnvironment.get("config", &configValue);
    if (status.isOK()) {
        std::string configFile;
        status = configValue.get(&configFile);
        if (!status.isOK())
            return status;
        status = parseConfigFile(options, configFile, &configEnvironment);
        if (!status.isOK())
            return status;
    } else if (status != ErrorCode::NoSuchKey) {
        return status;
    }

    // The config file goes first. With a list {a} in the file and {b} on the command line the
    // result is {a, b}, and for a map key given in both, the command line's value wins.
    status = addCompositions(options, configEnvironment, &composedEnvironment);
    if (!status.isOK())
        return status;
    status = addCompositions(options, commandLineEnvironment, &composedEnvironment);
    if (!status.isOK())
        return status;

    // From here on result is being filled, so a later failure leaves it partly set.
    status = copyDefaultsToEnvironment(options, result);
    if (!status.isOK())
        return status;
    // The order is the precedence: command line values come after those of the config file. The
    // joined values come last because both sources also hold their own unjoined part under the
    // same key.
    for (const Environment* source :
         {&configEnvironment, &commandLineEnvironment, &composedEnvironment}) {
        status = result->setAll(*source);
        if (!status.isOK())
            return status;
    }
    // Constraints are handed over once all values are in place.
    return copyConstraintsToEnvironment(options, result);
}

}  // namespace telvo::optionenvironment
