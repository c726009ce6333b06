/*
 * Turns a configuration file into entries of an Environment: the text is read, its line ends are
 * unified, it is loaded as YAML, and the document is then walked as a map or its text handed on as
 * INI. The walk goes down nested maps, builds dotted names on the way and converts each leaf by
 * the declared type of its option before storing it. The first bad entry ends the walk with its
 * Status, and entries stored before it stay in the target.
 */
#include "telvo/util/options/config_file.h"

#include <stdexcept>

#include <yaml-cpp/yaml.h>

#include "telvo/foundation/parse_number.h"
#include "telvo/platform/file_contents.h"
#include "telvo/util/options/options_parser.h"

namespace telvo::optionenvironment {

namespace {

Status badConfigValue(const std::string& reason) {
    return Status(ErrorCode::BadValue, reason);
}

// Windows reads configuration files in text mode, where a line ending in
// carriage return and line feed arrives as a line feed alone; the parsers
// expect text read that way.
std::string withUnixLineEnds(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Drops a carriage return only when a line feed follows, so "a\r\nb" becomes "a\nb" while
        // a lone carriage return is kept. The bounds test comes first so that a carriage return at
        // the very end does not read past the text.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        result += text[i];
    }
    return result;
}

// NumberType selects the parser's target type and thereby the type held by the Value. On failure
// the value is left untouched.
template <typename NumberType>
Status numberFromText(const std::string& text, Value* value) {
    NumberType number{};
    Status status = parseNumberFromString(text, &number);
    if (status.isOK())
        *value = Value(number);
    return status;
}

Status stringVectorFromYaml(const YAML::Node& node, const Key& dottedName, Value* value) {
    if (!node.IsSequence())
        return badConfigValue("Option: " + dottedName +
                        " is of type StringVector, but value in YAML config is not a list type");
    // Elements are gathered in a local list, so a nested list found halfway returns an error
    // without changing the caller's value.
    StringVector elements;
    for (const YAML::Node& element : node) {
        if (element.IsSequence())
            return badConfigValue("Option: " + dottedName + " has nested lists, which is not allowed");
        elements.push_back(element.Scalar());
    }
    *value = Value(elements);
    return Status::OK();
}

Status stringMapFromYaml(const YAML::Node& node, const Key& dottedName, Value* value) {
    if (!node.IsMap())
        return badConfigValue("Option: " + dottedName +
                        " is of type StringMap, but value in YAML config is not a map type");
    StringMap map;
    for (const auto& pair : node) {
        // Entries must be plain name and text pairs; a list or map as a value would have no single
        // text to store.
        if (pair.second.IsSequence() || pair.second.IsMap())
            return badConfigValue("Option: " + dottedName +
                            " has a map with non scalar values, which is not allowed");
        const std::string& key = pair.first.Scalar();
        // The YAML node still yields both entries of a repeated key, so the check is made here:
        // {a: 1, a: 2} fails at the second a instead of silently keeping one of them.
        if (map.count(key))
            return badConfigValue("String Map Option: " + dottedName +
                            " has duplicate keys in YAML Config: " + key);
        map[key] = pair.second.Scalar();
    }
    *value = Value(map);
    return Status::OK();
}

// Tells a map that is itself a value from a map that is only a level of nesting.
// addYAMLNodesToEnvironment descends into a map unless this returns true.
bool takesYamlMap(const std::vector<OptionDescription>& options, const Key& dottedName) {
    for (const OptionDescription& option : options) {
        if (option._dottedName == dottedName && option._type == OptionType::StringMap &&
            (option._allowedSources & YamlFile))
            return true;
    }
    return false;
}

}  // namespace

Status parseYAMLConfigFile(const std::string& contents, YAML::Node* node) {
    // YAML::Exception derives from std::runtime_error, so its handler must come first or it would
    // never be reached.
    try {
        *node = YAML::Load(contents);
    } catch (const YAML::Exception& e) {
        return badConfigValue(std::string("Error parsing YAML config file: ") + e.what());
    } catch (const std::runtime_error& e) {
        return badConfigValue(std::string("Unexpected exception parsing YAML config file: ") + e.what());
    }
    return Status::OK();
}

Status valueFromYamlNode(const YAML::Node& node,
                         const std::vector<OptionDescription>& options,
                         const Key& dottedName,
                         Value* value) {
    if (dottedName.empty())
        return badConfigValue("Found empty key in YAML config file");

    // An option that may not come from YAML is passed over, so it is reported as unrecognized just
    // like an unknown name. This is what happens to net.ssl.sslOnNormalPorts, which is registered
    // for the command line and INI only.
    const OptionDescription* option = nullptr;
    for (const OptionDescription& candidate : options) {
        if (candidate._dottedName == dottedName && (candidate._allowedSources & YamlFile)) {
            option = &candidate;
            break;
        }
    }
    if (!option)
        return badConfigValue("Unrecognized option: " + dottedName);

    if (option->_type == OptionType::StringVector)
        return stringVectorFromYaml(node, dottedName, value);
    if (option->_type == OptionType::StringMap)
        return stringMapFromYaml(node, dottedName, value);

    // List and map options have returned by now. A null, list or map node yields empty text here,
    // which the Bool and Switch cases refuse.
    const std::string text = node.IsScalar() ? node.Scalar() : std::string();
    switch (option->_type) {
        case OptionType::Bool:
            if (text != "true" && text != "false")
                return badConfigValue("Expected boolean but found string: " + text +
                                " for option: " + dottedName);
            *value = Value(text == "true");
            return Status::OK();
        case OptionType::Switch:
            if (text != "true" && text != "false")
                return badConfigValue("Expected boolean switch but found string: " + text +
                                " for option: " + dottedName);
            // A switch given as false is not given at all.
            *value = text == "true" ? Value(true) : Value();
            return Status::OK();
        case OptionType::Double:
            return numberFromText<double>(text, value);
        case OptionType::Int:
            return numberFromText<std::int32_t>(text, value);
        // Read as a 32-bit number and wrapped in Long32, which keeps the Value distinct from that
        // of an Int option. NumericKeyConstraint reads its numbers through the same type.
        case OptionType::Long: {
            std::int32_t number = 0;
            Status status = parseNumberFromString(text, &number);
            if (status.isOK())
                *value = Value(Long32(number));
            return status;
        }
        case OptionType::String:
            *value = Value(text);
            return Status::OK();
        case OptionType::UnsignedLongLong:
            return numberFromText<std::uint64_t>(text, value);
        case OptionType::Unsigned:
            return numberFromText<std::uint32_t>(text, value);
        default:
            break;
    }
    return Status(ErrorCode::InternalError, "Unrecognized option type");
}

Status addYAMLNodesToEnvironment(const YAML::Node& node,
                                 const OptionSection& options,
                                 std::string prefix,
                                 Environment* environment) {
    std::vector<OptionDescription> allOptions;
    Status status = options.listAllOptions(&allOptions);
    if (!status.isOK())
        return status;

    // A document with no content, such as an empty file, is valid and sets nothing. The recursive
    // call below passes only maps, so it does not stop here.
    if (node.IsNull())
        return Status::OK();
    if (!node.IsMap() && prefix.empty())
        return badConfigValue("No map found at top level of YAML config");

    for (const auto& pair : node) {
        const std::string fieldName = pair.first.Scalar();
        std::string dottedName;
        // Under net, the field port gives net.port; under net.port, the field value gives net.port
        // again. The prefix test comes first, so a top-level key called value is an ordinary name.
        if (prefix.empty())
            dottedName = fieldName;
        else if (fieldName == "value")
            dottedName = prefix;
        else
            dottedName = prefix + "." + fieldName;

        if (pair.second.IsMap() && !takesYamlMap(allOptions, dottedName)) {
            status = addYAMLNodesToEnvironment(pair.second, options, dottedName, environment);
            if (!status.isOK())
                return status;
            continue;
        }

        Value value;
        status = valueFromYamlNode(pair.second, allOptions, dottedName, &value);
        if (!status.isOK())
            return status;

        // Catches one option written in two ways, such as net.port: 5 beside net: {port: 6}, which
        // both arrive as net.port. Any entry the target held before the walk counts as a duplicate
        // too.
        Value existing;
        if (environment->get(dottedName, &existing).isOK())
            return badConfigValue("Error parsing YAML config: duplcate key: " + dottedName);

        // The empty Value of a switch given as false is not stored, so constraints that test for
        // presence see the option as absent.
        if (!value.isEmpty()) {
            status = environment->set(dottedName, value);
            if (!status.isOK())
                return status;
        }
    }
    return Status::OK();
}

// Names the failing step in the message and writes contents only after a complete read.
Status OptionsParser::readConfigFile(const std::string& filename, std::string* contents) {
    std::string bytes;
    if (auto failure = platform::readFileContents(filename, &bytes)) {
        switch (failure->step) {
            case platform::FileReadStep::Open:
                return Status(ErrorCode::InternalError,
                              "Error reading config file: " + failure->errorText);
            case platform::FileReadStep::Seek:
                return Status(ErrorCode::InternalError,
                              "Error seeking in config file: " + failure->errorText);
            case platform::FileReadStep::Read:
                return Status(ErrorCode::InternalError,
                              "Error reading in config file: " + failure->errorText);
        }
    }
    *contents = withUnixLineEnds(bytes);
    return Status::OK();
}

// YAML loading comes first for both formats, since the shape of the loaded document decides
// between them. INI parsing gets the original contents and not the scalar, because YAML folds the
// line breaks of a multi-line plain scalar and the separate settings would run together.
Status OptionsParser::parseConfigFile(const OptionSection& options,
                                      const std::string& filename,
                                      Environment* target) {
    std::string contents;
    Status status = readConfigFile(filename, &contents);
    if (!status.isOK())
        return status;

    YAML::Node document;
    status = parseYAMLConfigFile(contents, &document);
    if (!status.isOK())
        return status;

    // Lines of "name = value" read as one multi-line scalar to YAML.
    if (document.IsScalar())
        return parseINIConfigFile(options, contents, target);
    return addYAMLNodesToEnvironment(document, options, "", target);
}

}  // namespace telvo::optionenvironment
