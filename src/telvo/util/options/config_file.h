// The YAML side of configuration files: loading the text and walking the
// document into an option environment. Options are named by their dotted
// names, written dotted ("net.port: 5"), nested ("net: {port: 5}") or with a
// "value" leaf ("net: {port: {value: 5}}"); each YAML value is converted by
// the declared type of its option. OptionsParser::readConfigFile and the
// choice between YAML and INI text live beside these functions.
//
// Stateless; configuration files are read once, on the start-up thread.
#pragma once

#include <string>
#include <vector>

#include "telvo/foundation/status.h"
#include "telvo/util/options/environment.h"
#include "telvo/util/options/option_section.h"

namespace YAML {
class Node;
}  // namespace YAML

namespace telvo::optionenvironment {

// Loads the text as one YAML document.
Status parseYAMLConfigFile(const std::string& contents, YAML::Node* node);

// Walks a YAML map into the target; prefix is the dotted name of the map.
Status addYAMLNodesToEnvironment(const YAML::Node& node,
                                 const OptionSection& options,
                                 std::string prefix,
                                 Environment* environment);

// Converts one YAML value by the declared type of the option of that dotted
// name; the empty Value for a switch given as false.
Status valueFromYamlNode(const YAML::Node& node,
                         const std::vector<OptionDescription>& options,
                         const Key& dottedName,
                         Value* value);

}  // namespace telvo::optionenvironment
