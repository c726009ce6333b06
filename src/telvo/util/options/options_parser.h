// OptionsParser: turns the argument vector, and the configuration file that
// the "config" option may name, into one option environment. Precedence,
// weakest first: the registered default, the configuration file, the command
// line; composing lists and maps join the file's values and the command
// line's, the file's first. Constraints are handed over but not checked: the
// validation stage does that.
//
// The parser has no state; every run is independent. readConfigFile is
// virtual so that a derived parser can supply the file's text from elsewhere
// and keep every parsing rule. Runs happen on the start-up thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "telvo/foundation/status.h"
#include "telvo/util/options/environment.h"
#include "telvo/util/options/option_section.h"

namespace boost {
class any;
namespace program_options {
class variables_map;
}  // namespace program_options
}  // namespace boost

namespace telvo::optionenvironment {

class OptionsParser {
public:
    OptionsParser() = default;
    virtual ~OptionsParser() = default;

    // The whole parse into result; the environment-variable map is accepted
    // and not read.
    Status run(const OptionSection& options,
               const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& env,
               Environment* result);

    // The arguments, the program's name first, into the target.
    Status parseCommandLine(const OptionSection& options,
                            const std::vector<std::string>& argv,
                            Environment* target);

    // INI text into the target; the options allowed in INI files are known.
    Status parseINIConfigFile(const OptionSection& options,
                              const std::string& contents,
                              Environment* target);

    // The whole file, as text with line ends made uniform.
    virtual Status readConfigFile(const std::string& filename, std::string* contents);

private:
    // Reads the named file and parses it as YAML or, when YAML sees a single
    // scalar, as INI.
    Status parseConfigFile(const OptionSection& options,
                           const std::string& filename,
                           Environment* target);
};

// Every parsed option of the variables map as a Value under its dotted name;
// shared by the command-line and INI parsers.
Status addBoostVariablesToEnvironment(const boost::program_options::variables_map& vm,
                                      const OptionSection& options,
                                      Environment* environment);

// Converts by the type held: list, bool, double, Int, Long, string, unsigned
// 64-bit or unsigned 32-bit.
Status boostAnyToValue(const boost::any& anyValue, Value* value);

// Adds the source's values of composing options to the destination's.
Status addCompositions(const OptionSection& options, const Environment& source, Environment* dest);

Status copyDefaultsToEnvironment(const OptionSection& options, Environment* environment);

Status copyConstraintsToEnvironment(const OptionSection& options, Environment* environment);

}  // namespace telvo::optionenvironment
