// Fuzz target: untrusted bytes as a replica-set configuration document, as a
// peer's heartbeat reply or an operator's replSetInitiate hands one over.
// Bytes that are not one valid document are no document. A valid one is
// parsed, with the host named "self" standing for this server, and set-wide
// checked; every refusal is a coded user error or the host failure. A
// configuration that parses must write itself back to a document that parses
// to the same configuration, and once every member has reported one
// position, every write-concern mode must be satisfied at that position.
// Anything else, a crash, an over-read or undefined behaviour is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "fuzz_support.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/db/repl/replset/rs_config.h"
#include "telvo/db/repl/replset/rs_config_modes.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/util/net/hostandport.h"

namespace {

using namespace telvo;

[[noreturn]] void finding(const std::string& what, const BSONObj& doc) {
    std::cerr << "rs_config: " << what << ": " << doc.toString() << std::endl;
    std::abort();
}

std::unique_ptr<ReplSetConfig> parseOrNull(const BSONObj& doc) {
    auto cfg = std::make_unique<ReplSetConfig>();
    try {
        cfg->parse(doc);
    } catch (const DBException&) {
        return nullptr;
    } catch (const ReplSetConfigHostError&) {
        return nullptr;
    }
    return cfg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    telvo::fuzz::runStartupInitializers();
    setSelfDetector([](const HostAndPort& address) { return address.host() == "self"; });
    const std::unique_ptr<char[]> bytes = telvo::fuzz::validDocument(data, size);
    if (!bytes)
        return 0;
    const BSONObj doc(bytes.get());
    const std::unique_ptr<ReplSetConfig> cfg = parseOrNull(doc);
    if (!cfg)
        return 0;
    try {
        cfg->check();
    } catch (const DBException&) {
    }

    if (cfg->version < 1)
        cfg->version = 1;
    const BSONObj written = cfg->toBSON();
    const std::unique_ptr<ReplSetConfig> again = parseOrNull(written);
    if (!again)
        finding("the written configuration does not parse", written);
    if (again->toBSON().toString() != written.toString())
        finding("the written configuration parses to another", written);
    if (again->getMajority() != cfg->getMajority())
        finding("the majority changed", written);

    const OpTime reported(5, 1);
    for (MemberCfg& m : cfg->members)
        m.advanceGroups(reported);
    for (const auto& [mode, rule] : cfg->rules) {
        if (rule->last() < reported)
            finding("mode " + mode + " is not satisfied once every member holds the write", written);
    }
    return 0;
}
