// Fuzz target: the text of a configuration file, read through the server's
// general options the way start-up reads "--config <file>": as YAML, or as
// INI when YAML sees one scalar; then the parsed options are validated.
// Every outcome is a Status; nothing may crash or hang.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "telvo/util/options/server_options.h"
#include "telvo/util/options/environment.h"
#include "telvo/util/options/option_section.h"
#include "telvo/util/options/options_parser.h"

namespace {

namespace moe = telvo::optionenvironment;

const moe::OptionSection& serverOptions() {
    static const moe::OptionSection* section = [] {
        auto* options = new moe::OptionSection("General options");
        if (!telvo::registerGeneralServerOptions(options).isOK())
            std::abort();
        return options;
    }();
    return *section;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const telvo::fuzz::ScratchDir scratch("config");
    const std::string configFile = (scratch.path() / "fuzz.conf").string();
    telvo::fuzz::writeWholeFile(configFile, std::string(reinterpret_cast<const char*>(data), size));

    moe::OptionsParser parser;
    moe::Environment environment;
    const telvo::Status parsed =
        parser.run(serverOptions(), {"telvod", "--config", configFile}, {}, &environment);
    if (parsed.isOK())
        (void)environment.validate();
    return 0;
}
