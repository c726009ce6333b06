/*
 * Exercises the option parser end to end: each test builds an argument list, parses it against a
 * section of options and looks at the status, the values or the later validation result. Most
 * tests go through parse(), which adds a program name, serves the configuration text from memory
 * and uses one shared section that stays alive with the environments. Tests that need other
 * options, an empty argument list or a real file call run() themselves. Cases that could loop
 * without end are run in a child process under a deadline.
 */
#include "telvo/util/options/options_parser.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "telvo/unittest/temp_dir.h"
#include "telvo/util/options/config_file.h"

namespace telvo::optionenvironment {
namespace {

// Serves the configuration text from memory, keeping every parsing rule.
class TextConfigParser : public OptionsParser {
public:
    // Takes the text by value and moves it in, so the parser owns its copy and does not depend on
    // the caller's string.
    explicit TextConfigParser(std::string text) : _text(std::move(text)) {}

    // The file name is ignored, which is why the tests can name "f", "x" or "c" without such a
    // file existing. The text is handed over exactly as given: the line-end conversion of the base
    // method does not happen here.
    Status readConfigFile(const std::string&, std::string* contents) override {
        *contents = _text;
        // Reading cannot fail here, so read errors are tested with a plain OptionsParser and real
        // paths instead.
        return Status::OK();
    }

private:
    std::string _text;
};

// The options of these tests: a little of everything.
OptionSection testSection() {
    OptionSection section("Options");
    // The sources leave YAML out, so a YAML file that sets "config" is refused as an unrecognized
    // option. The part after the comma gives the short form -f.
    section.addOptionChaining("config", "config,f", OptionType::String, "config file")
        .setSources(CommandLine | IniFile);
    // The two ranges overlap on purpose: 61000 fits 0 to 65535 but not 0 to 60000, so a validation
    // failure for it shows that the second, narrower range counts.
    section.addOptionChaining("net.port", "port", OptionType::Int, "port")
        .setDefault(Value(std::int32_t(27017)))
        .validRange(0, 65535)
        .validRange(0, 60000);
    // The implicit value makes the argument optional: a bare -v stores "v", while --verbose=vv
    // stores "vv".
    section.addOptionChaining("verbose", "verbose,v", OptionType::String, "verbosity")
        .setImplicit(Value("v"));
    // Its name looks like a run of the short option -v. The command-line test relies on -vvv being
    // matched as this long name and not as -v with the value "vv".
    section.addOptionChaining("vvv", "vvv", OptionType::Switch, "verbose").hidden();
    // The first name is the key in the environment and in YAML, the second the one used on the
    // command line and in INI text: --quiet ends up under "systemLog.quiet".
    section.addOptionChaining("systemLog.quiet", "quiet", OptionType::Switch, "quiet");
    // Restricted to YAML, so that an INI line "verbosity = 1" can be expected to fail while the
    // nested YAML key works.
    section.addOptionChaining("systemLog.verbosity", "", OptionType::Int, "level")
        .setSources(YamlFile);
    // Unlike a Switch, a Bool takes an argument and keeps an explicit false: --enabled=false
    // stores a value, whereas a switch set to false in YAML leaves no value.
    section.addOptionChaining("enabled", "enabled", OptionType::Bool, "a bool");
    section.addOptionChaining("ratio", "ratio", OptionType::Double, "a double");
    section.addOptionChaining("big", "big", OptionType::UnsignedLongLong, "an unsigned 64");
    section.addOptionChaining("small", "small", OptionType::Unsigned, "an unsigned 32");
    section.addOptionChaining("count", "count", OptionType::Long, "a long");
    // This list and the next differ only in composing(): with "x" in the file and "y" on the
    // command line, a composing list holds both and a plain one only "y".
    section.addOptionChaining("list", "list", OptionType::StringVector, "a list").composing();
    section.addOptionChaining("plainList", "plainList", OptionType::StringVector, "a list");
    section.addOptionChaining("setParameter", "setParameter", OptionType::StringMap, "a map")
        .composing();
    // The second argument is the readable form that the validation message shows in place of the
    // pattern.
    section.addOptionChaining("dest", "dest", OptionType::String, "destination")
        .format("(:?syslog)|(:?file)", "(syslog/file)");
    // The constraint is declared on "bind", yet the message names the other option first: "dest is
    // not allowed when bind is specified".
    section.addOptionChaining("bind", "bind", OptionType::String, "address").incompatibleWith("dest");
    return section;
}

// Puts a program name in front, because the parser expects the first element to be that name and
// not an option.
std::vector<std::string> argv(std::initializer_list<const char*> args) {
    std::vector<std::string> result{"prog"};
    result.insert(result.end(), args.begin(), args.end());
    return result;
}

// Runs a fresh parser over the shared section. The configuration text matters only when the
// arguments name a config file; otherwise it is not asked for.
Status parse(std::initializer_list<const char*> args,
             Environment* env,
             const std::string& configText = "") {
    // The environment points at the section's constraints, so the section
    // outlives every environment of these tests.
    static const OptionSection section = testSection();
    TextConfigParser parser(configText);
    // The PORT entry is a decoy: the defaults test still finds 27017, which shows that the
    // environment-variable map has no influence.
    return parser.run(section, argv(args), {{"PORT", "1"}}, env);
}

TEST(OptionsParserTest, DefaultsAndConstraintsOnly) {
    Environment env;
    ASSERT_TRUE(parse({}, &env).isOK());
    EXPECT_EQ(27017, env["net.port"].as<std::int32_t>());
    EXPECT_FALSE(env.count("systemLog.quiet"));  // an absent switch has no value at all
    EXPECT_TRUE(env.validate().isOK());

    TextConfigParser parser("");
    Environment none;
    // Here the argument vector is wholly empty, without even a program name, and the parse must
    // still succeed. The section is a temporary that ends with this statement, so this environment
    // must not be validated afterwards.
    EXPECT_TRUE(parser.run(testSection(), {}, {}, &none).isOK());
}

TEST(OptionsParserTest, CommandLineForms) {
    Environment env;
    // The -v is followed by another option, so it has no argument and falls back to its implicit
    // value. The number given to --big is the largest unsigned 64-bit value, which a signed
    // conversion would reject.
    ASSERT_TRUE(parse({"--port", "5", "-v", "--quiet", "-vvv", "--enabled=false", "--ratio=0.5",
                       "--big", "18446744073709551615", "--small=7", "--count=-3"},
                      &env)
                    .isOK());
    EXPECT_EQ(5, env["net.port"].as<std::int32_t>());
    EXPECT_EQ("v", env["verbose"].as<std::string>());  // implicit value
    EXPECT_TRUE(env["systemLog.quiet"].as<bool>());
    EXPECT_TRUE(env["vvv"].as<bool>());  // one dash, a long name
    EXPECT_FALSE(env["enabled"].as<bool>());
    EXPECT_EQ(0.5, env["ratio"].as<double>());
    EXPECT_EQ(18446744073709551615ULL, env["big"].as<std::uint64_t>());
    EXPECT_EQ(7u, env["small"].as<std::uint32_t>());
    EXPECT_EQ(OptionType::Long, env["count"].valueType());
    // A Long option is read back as Long32: its range is 32 bits wide, so 2147483648, one above
    // the largest signed 32-bit value, is an error in the next test.
    EXPECT_EQ(-3, env["count"].as<Long32>().value);

    Environment attached;
    // The value may be joined to a short name, as in -fx.conf, and a long name may follow a single
    // dash, as in -port=9.
    ASSERT_TRUE(parse({"-fx.conf", "--verbose=vv", "-port=9"}, &attached, "").isOK());
    EXPECT_EQ("vv", attached["verbose"].as<std::string>());
    EXPECT_EQ(9, attached["net.port"].as<std::int32_t>());
}

TEST(OptionsParserTest, CommandLineErrors) {
    // Among these, --por must not be completed to --port, -qv fails because only f and v are
    // declared as short names, and a slash does not introduce an option. Repeating a map key fails
    // when the values differ, a=1 and then a=2.
    const struct {
        std::initializer_list<const char*> args;
        const char* reason;  // the whole reason, or its prefix when it ends in "*"
    } cases[] = {
        {{"--port", "1", "--port", "2"},
         "Error parsing command line:  Multiple occurrences of option \"--port\""},
        {{"--nope"}, "Error parsing command line: *"},
        {{"--port"}, "Error parsing command line: *"},
        {{"--port", "x"}, "Error parsing command line: *"},
        {{"--count=2147483648"}, "Error parsing command line: *"},
        {{"--por", "1"}, "Error parsing command line: *"},  // no guessing
        {{"-qv"}, "Error parsing command line: *"},
        {{"/port", "1"}, "Error parsing command line: *"},
        {{"--setParameter", "novalue"}, "Illegal option assignment: \"novalue\""},
        {{"--setParameter", "a=1", "--setParameter", "a=2"},
         "Key Value Option: setParameter has a duplicate key from the same source: a"},
    };
    for (const auto& c : cases) {
        Environment env;
        Status status = parse(c.args, &env);
        EXPECT_EQ(ErrorCode::BadValue, status.code()) << status.reason();
        std::string expected = c.reason;
        if (expected.back() == '*') {
            expected.pop_back();
            EXPECT_EQ(0u, status.reason().find(expected)) << status.reason();
            // The library may add the dashes to a name that already has them; an option must not
            // be shown with four.
            EXPECT_EQ(std::string::npos, status.reason().find("----")) << status.reason();
        } else {
            EXPECT_EQ(expected, status.reason());
        }
    }
}

TEST(OptionsParserTest, StringMapsAndLists) {
    Environment env;
    // An assignment is split at its first equals sign, so b=x=y gives "x=y" for b, and c= gives an
    // empty value. Repeating a=1 with the same value is accepted, unlike a=1 followed by a=2.
    ASSERT_TRUE(parse({"--setParameter", "a=1", "--setParameter", "b=x=y", "--setParameter",
                       "c=", "--setParameter", "a=1", "--plainList", "p", "--plainList", "q"},
                      &env)
                    .isOK());
    StringMap expected{{"a", "1"}, {"b", "x=y"}, {"c", ""}};
    EXPECT_EQ(expected, env["setParameter"].as<StringMap>());
    EXPECT_EQ((StringVector{"p", "q"}), env["plainList"].as<StringVector>());
}

TEST(OptionsParserTest, BadSingleNamesFailEveryParse) {
    // Only a single letter may follow the comma, as in "config,f". Here one name has two letters
    // there and the other has nothing.
    for (const char* singleName : {"port,pp", "port,"}) {
        OptionSection section;
        section.addOptionChaining("port", singleName, OptionType::Int, "");
        section.addOptionChaining("other", "other", OptionType::Int, "");
        OptionsParser parser;
        Environment env;
        // The arguments mention only the well-formed option; the bad declaration of the other one
        // must still stop the parse.
        Status status = parser.run(section, argv({"--other", "1"}), {}, &env);
        EXPECT_EQ(0u, status.reason().find("Unexpected comma in option name: \"")) << singleName;
    }
}

TEST(OptionsParserTest, PositionalArguments) {
    OptionSection section;
    section.addOptionChaining("from", "from", OptionType::String, "").positional(1, 1);
    // Positions count from 1 and an end of -1 means no upper limit: "a" goes to the first option,
    // and "b" and "c" are both collected in this list.
    section.addOptionChaining("to", "to", OptionType::StringVector, "").positional(2, -1);
    OptionsParser parser;
    Environment env;
    ASSERT_TRUE(parser.run(section, argv({"a", "b", "c"}), {}, &env).isOK());
    EXPECT_EQ("a", env["from"].as<std::string>());
    EXPECT_EQ((StringVector{"b", "c"}), env["to"].as<StringVector>());

    OptionSection one;
    // With one position and no open-ended option, the second argument "b" has nowhere to go and
    // the parse must fail.
    one.addOptionChaining("only", "only", OptionType::String, "").positional(1, 1);
    Environment tooMany;
    EXPECT_EQ(0u,
              parser.run(one, argv({"a", "b"}), {}, &tooMany)
                  .reason()
                  .find("Error parsing command line: "));
}

TEST(OptionsParserTest, ConstraintsAreHandedOverNotChecked) {
    Environment env;
    // Both values break a constraint, yet the parse succeeds; they come to light only in
    // validate().
    ASSERT_TRUE(parse({"--port", "61000", "--dest", "syslogx"}, &env).isOK());
    Status status = env.validate();
    EXPECT_EQ("Error: Attempting to set net.port to value: 61000 which is out of range: (0,60000)",
              status.reason());
    // validate() reports one failure at a time, and the port's comes first. Setting a valid port
    // lets the next call reach the format failure, since "syslogx" is neither of the two allowed
    // words.
    ASSERT_TRUE(env.set("net.port", Value(std::int32_t(5))).isOK());
    EXPECT_EQ("dest must be a string of the format: (syslog/file)", env.validate().reason());

    Environment both;
    ASSERT_TRUE(parse({"--dest", "file", "--bind", "x"}, &both).isOK());
    EXPECT_EQ("dest is not allowed when bind is specified", both.validate().reason());
}

TEST(OptionsParserTest, ConfigFileMergesUnderTheCommandLine) {
    const std::string yaml =
        "net:\n  port: 6\nlist: [x]\nplainList: [x]\nsetParameter: {a: 1, b: 2}\nenabled: true\n";
    Environment env;
    // The file's port 6 replaces the default 27017. The composing list becomes x, y, z with the
    // file's value first, while plainList keeps only y. The maps are joined key by key: a is 3
    // from the command line and b is 2 from the file.
    ASSERT_TRUE(parse({"--config", "f", "--list", "y", "--list", "z", "--plainList", "y",
                       "--setParameter", "a=3"},
                      &env, yaml)
                    .isOK());
    EXPECT_EQ(6, env["net.port"].as<std::int32_t>());
    EXPECT_EQ((StringVector{"x", "y", "z"}), env["list"].as<StringVector>());
    EXPECT_EQ((StringVector{"y"}), env["plainList"].as<StringVector>());
    EXPECT_EQ((StringMap{{"a", "3"}, {"b", "2"}}), env["setParameter"].as<StringMap>());
    EXPECT_TRUE(env["enabled"].as<bool>());

    Environment overridden;
    // A dotted key at the top level means the same as the nested form, and the command line's 7
    // still wins over it.
    ASSERT_TRUE(parse({"--config", "f", "--port", "7"}, &overridden, "net.port: 6\n").isOK());
    EXPECT_EQ(7, overridden["net.port"].as<std::int32_t>());
}

TEST(OptionsParserTest, IniFiles) {
    Environment env;
    // YAML sees this text as one plain scalar, so it is parsed as INI. The carriage returns reach
    // the INI parser untouched, because the in-memory reader does not convert them, and must not
    // end up in the values. In the last line only the first equals sign separates the option from
    // its value, a=1.
    ASSERT_TRUE(parse({"-f", "x"}, &env, "port = 5\r\nquiet = true\r\nsetParameter = a=1\n").isOK());
    EXPECT_EQ(5, env["net.port"].as<std::int32_t>());
    EXPECT_TRUE(env["systemLog.quiet"].as<bool>());
    EXPECT_EQ((StringMap{{"a", "1"}}), env["setParameter"].as<StringMap>());

    const struct {
        const char* text;
        const char* reasonPrefix;
    } failures[] = {
        {"port = 1\nport = 2\n",
         "Error parsing INI config file:  Multiple occurrences of option \"port\""},
        {"verbosity = 1\n", "Error parsing INI config file: "},  // a YAML-only option
        {"nosuch = 1\nother = 2\n", "Error parsing INI config file: "},
    };
    for (const auto& c : failures) {
        Environment failed;
        Status status = parse({"--config", "x"}, &failed, c.text);
        EXPECT_EQ(ErrorCode::BadValue, status.code()) << c.text;
        EXPECT_EQ(0u, status.reason().find(c.reasonPrefix)) << status.reason();
        // After a failed parse the port may be absent or hold its default, but not a value from
        // the refused file. The count is checked first, so a missing key is not read.
        EXPECT_FALSE(failed.count("net.port") && failed["net.port"].as<std::int32_t>() != 27017);
    }
}

// Runs the parse on a thread of a child process, which writes the reason to
// standard error and ends with 0 when it is the expected one, 1 when it is
// another and 2 when the parse has not ended by the deadline: a parse that
// never ends fails the test instead of hanging it.
void expectReasonInChild(std::initializer_list<const char*> args,
                         const std::string& configText,
                         const std::string& expected) {
    constexpr auto kParseDeadline = std::chrono::seconds(60);
    // The statement runs in a child process and the parent checks only its exit code. The child
    // prints the reason it got, so a mismatch can be diagnosed from the failure output.
    EXPECT_EXIT(
        {
            std::promise<std::string> reason;
            std::future<std::string> parsed = reason.get_future();
            std::thread([&] {
                Environment env;
                // The environment lives on the parsing thread and only the reason crosses over,
                // through the promise. The thread is detached because joining one that never
                // finishes would block just as the parse does.
                reason.set_value(parse(args, &env, configText).reason());
            }).detach();
            if (parsed.wait_for(kParseDeadline) != std::future_status::ready) {
                std::fprintf(stderr, "the parse did not end\n");
                // Ends the process at once, without running static destructors or waiting for the
                // parsing thread, which may still be using the locals it captured by reference.
                std::_Exit(2);
            }
            const std::string actual = parsed.get();
            std::fprintf(stderr, "%s\n", actual.c_str());
            std::_Exit(actual == expected ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << "expected: " << expected;
}

TEST(OptionsParserTest, LibraryErrorsShowTheUsersTextAsGiven) {
    const struct {
        std::initializer_list<const char*> args;
        const char* configText;
        const char* reason;
    } cases[] = {
        // The library's wording, for text without placeholders.
        {{"--nope"}, "", "Error parsing command line: unrecognised option '--nope'"},
        {{"--port"}, "",
         "Error parsing command line: the required argument for option '--port' is missing"},
        {{"--port=abc"}, "",
         "Error parsing command line: the argument ('abc') for option '--port' is invalid"},
        {{"--quiet=1"}, "",
         "Error parsing command line: option '--quiet' does not take any arguments"},
        {{"-f", "c"}, "nosuch = 1\n",
         "Error parsing INI config file: unrecognised option 'nosuch'"},
        {{"-f", "c"}, "port = abc\n",
         "Error parsing INI config file: the argument ('abc') for option 'port' is invalid"},
        {{"-f", "c"}, "port = 1\nnonsense\n",
         "Error parsing INI config file: the options configuration file contains an invalid line "
         "'nonsense'"},
        // Names, values and lines that hold the library's placeholders.
        {{"-f", "c"}, "x%original_token%=1",
         "Error parsing INI config file: unrecognised option 'x%original_token%'"},
        {{"-f", "c"}, "x%prefix%=1",
         "Error parsing INI config file: unrecognised option 'x%prefix%'"},
        {{"-f", "c"}, "port = %value%\n",
         "Error parsing INI config file: the argument ('%value%') for option 'port' is invalid"},
        {{"-f", "c"}, "port = 1\na %invalid_line%\n",
         "Error parsing INI config file: the options configuration file contains an invalid line "
         "'a %invalid_line%'"},
        {{"--x%original_token%"}, "",
         "Error parsing command line: unrecognised option '--x%original_token%'"},
        {{"--x%prefix%%canonical_option%"}, "",
         "Error parsing command line: unrecognised option '--x%prefix%%canonical_option%'"},
        {{"--port=%value%"}, "",
         "Error parsing command line: the argument ('%value%') for option '--port' is invalid"},
    };
    // A name such as x%original_token% contains the very mark that the library replaces with that
    // name. A replacement that searches its own result again would find the mark each time and not
    // end, so each case runs under the deadline.
    for (const auto& c : cases)
        expectReasonInChild(c.args, c.configText, c.reason);
}

TEST(OptionsParserTest, YamlValues) {
    // Integers follow the prefix for their base: 0x10 is 16 and 010 is 8. A nested "value" key
    // stands for its parent, so net: {port: {value: 5}} sets net.port. Text with nothing but a
    // comment is an empty configuration, not an error.
    const struct {
        const char* text;
        const char* key;
        const char* value;  // Value::toString, or "-" for no value
    } cases[] = {
        {"", "net.port", "27017"},
        {"# only a comment\n", "net.port", "27017"},
        {"systemLog: {verbosity: 2}", "systemLog.verbosity", "2"},
        {"systemLog.verbosity: 0x10", "systemLog.verbosity", "16"},
        {"net: {port: {value: 5}}", "net.port", "5"},
        {"systemLog: {quiet: true}", "systemLog.quiet", "1"},
        {"systemLog: {quiet: false}", "systemLog.quiet", "-"},
        {"enabled: false", "enabled", "0"},
        {"ratio: 2.5", "ratio", "2.5"},
        {"count: -7", "count", "-7"},
        {"big: 18446744073709551615", "big", "18446744073709551615"},
        {"small: 010", "small", "8"},
        {"dest: file", "dest", "file"},
        {"list: []", "list", ""},
        {"setParameter: {x: 1, y: 2}", "setParameter", "x:1,y:2"},
    };
    for (const auto& c : cases) {
        Environment env;
        Status status = parse({"--config", "c"}, &env, c.text);
        ASSERT_TRUE(status.isOK()) << c.text << ": " << status.reason();
        // The dash separates "no value" from a value that prints as "0": a switch set to false is
        // left out, as if it had not been given, while a Bool set to false is stored.
        if (std::string(c.value) == "-")
            EXPECT_FALSE(env.count(c.key)) << c.text;
        else
            EXPECT_EQ(c.value, env[c.key].toString()) << c.text;
    }
}

TEST(OptionsParserTest, YamlErrors) {
    // Wrong structure, keys or types give BadValue; text that is not a number of the option's type
    // gives FailedToParse, as 12a does, or 99999999999, which is too large for an Int. A nested
    // and a dotted spelling of the same key count as duplicates, and only lower-case true and
    // false are booleans.
    const struct {
        const char* text;
        ErrorCode::Error code;
        const char* reason;  // prefix
    } cases[] = {
        {"- a\n", ErrorCode::BadValue, "No map found at top level of YAML config"},
        {"net: {port: [1\n", ErrorCode::BadValue, "Error parsing YAML config file: "},
        {"systemLog: {verbosity: 2}\nsystemLog.verbosity: 3\n", ErrorCode::BadValue,
         "Error parsing YAML config: duplcate key: systemLog.verbosity"},
        {"enabled: true\nenabled: false\n", ErrorCode::BadValue,
         "Error parsing YAML config: duplcate key: enabled"},
        {"systemLog: {quiet: yes}", ErrorCode::BadValue,
         "Expected boolean switch but found string: yes for option: systemLog.quiet"},
        {"enabled: True", ErrorCode::BadValue,
         "Expected boolean but found string: True for option: enabled"},
        {"list: [a, [b]]", ErrorCode::BadValue,
         "Option: list has nested lists, which is not allowed"},
        {"list: a", ErrorCode::BadValue,
         "Option: list is of type StringVector, but value in YAML config is not a list type"},
        {"setParameter: {x: [1]}", ErrorCode::BadValue,
         "Option: setParameter has a map with non scalar values, which is not allowed"},
        {"setParameter: 3", ErrorCode::BadValue,
         "Option: setParameter is of type StringMap, but value in YAML config is not a map type"},
        {"setParameter: {x: 1, x: 2}", ErrorCode::BadValue,
         "String Map Option: setParameter has duplicate keys in YAML Config: x"},
        {"net: {nosuch: 1}", ErrorCode::BadValue, "Unrecognized option: net.nosuch"},
        {"config: other.conf", ErrorCode::BadValue, "Unrecognized option: config"},
        {"net: {port: 12a}", ErrorCode::FailedToParse, "Bad digit"},
        {"net: {port: 99999999999}", ErrorCode::FailedToParse, "Overflow"},
        {"count: 1e3", ErrorCode::FailedToParse, ""},
        {"small: -1", ErrorCode::FailedToParse, ""},
        {"\"\": 1", ErrorCode::BadValue, "Found empty key in YAML config file"},
    };
    for (const auto& c : cases) {
        Environment env;
        Status status = parse({"--config", "c"}, &env, c.text);
        EXPECT_EQ(c.code, status.code()) << c.text << ": " << status.reason();
        EXPECT_EQ(0u, status.reason().find(c.reason)) << c.text << ": " << status.reason();
    }
}

TEST(OptionsParserTest, ReadsConfigFilesFromDisk) {
    // Uses the real readConfigFile, which the other configuration tests replace.
    const unittest::TempDir dir("config");
    const std::string path = dir.file("options_parser_test.conf");
    {
        // Binary mode writes the carriage returns unchanged on every platform. The enclosing block
        // closes the stream, so the content is on disk before the parser opens the file.
        std::ofstream file(path, std::ios::binary);
        file << "net:\r\n  port: 8\r\n";
    }
    OptionsParser parser;
    Environment env;
    // The section is a temporary, so only values may be read from this environment afterwards;
    // validating it would follow pointers to constraints that no longer exist.
    ASSERT_TRUE(parser.run(testSection(), argv({"--config", path.c_str()}), {}, &env).isOK());
    EXPECT_EQ(8, env["net.port"].as<std::int32_t>());
    // Removing the file lets the next parse use the same path to provoke a missing-file error.
    std::remove(path.c_str());

    Environment missing;
    Status status = parser.run(testSection(), argv({"--config", path.c_str()}), {}, &missing);
    // A file that cannot be read gives InternalError, which keeps it apart from the BadValue of a
    // file with wrong content.
    EXPECT_EQ(ErrorCode::InternalError, status.code());
    EXPECT_EQ("Error reading config file: No such file or directory", status.reason());

    Environment directory;
    // A directory can be opened on some systems and fails only when read, so this covers a
    // different failure from the missing file. Only the prefix is compared, since the rest is the
    // system's wording.
    status = parser.run(testSection(), argv({"--config", "/"}), {}, &directory);
    EXPECT_EQ(0u, status.reason().find("Error reading config file: ")) << status.reason();
}

}  // namespace
}  // namespace telvo::optionenvironment
