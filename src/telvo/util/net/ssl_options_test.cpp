/*
 * Checks the SSL options of server and client in three stages: registration in an option section,
 * parsing of a command line with constraint validation, and storage into the process-wide
 * sslGlobalParams. serverSection and clientSection build their option sets once, parse turns
 * arguments into an Environment, and the storing tests hand that Environment to the store
 * functions and read the record back. Because the record and the cluster authentication mode
 * outlive a test, the storing tests call resetParams before they store.
 */
#include "telvo/util/net/ssl_options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "telvo/util/options/environment.h"
#include "telvo/util/options/option_section.h"
#include "telvo/util/options/options_parser.h"
#include "telvo/util/options/server_options.h"

namespace telvo {
namespace {

using optionenvironment::CommandLine;
using optionenvironment::Environment;
using optionenvironment::IniFile;
using optionenvironment::OptionDescription;
using optionenvironment::OptionSection;
using optionenvironment::OptionType;

// The static local runs the registration once per process, at first use, and later calls share the
// result. The lambda returns a value, so it has to use EXPECT_TRUE: the ASSERT macros compile only
// in functions returning void.
const OptionSection& serverSection() {
    static const OptionSection section = [] {
        OptionSection options("SSL options");
        EXPECT_TRUE(addSSLServerOptions(&options).isOK());
        return options;
    }();
    return section;
}

// Kept apart from the server set because both use single names such as sslCAFile for different
// dotted names; the section passed to parse decides which one an argument means.
const OptionSection& clientSection() {
    static const OptionSection section = [] {
        OptionSection options("SSL options");
        EXPECT_TRUE(addSSLClientOptions(&options).isOK());
        return options;
    }();
    return section;
}

// Puts each field back by hand, since the atomic sslMode makes the struct non-assignable and a
// fresh SSLGlobalParams cannot simply be copied over it. A field added to the struct must be added
// here too, or its value leaks from one case into the next.
void resetParams() {
    SSLGlobalParams& p = sslGlobalParams;
    p.sslMode.store(SSLGlobalParams::SSLMode_disabled);
    p.sslPEMKeyFile.clear();
    p.sslPEMKeyPassword.clear();
    p.sslClusterFile.clear();
    p.sslClusterPassword.clear();
    p.sslCAFile.clear();
    p.sslCRLFile.clear();
    p.sslWeakCertificateValidation = false;
    p.sslFIPSMode = false;
    p.sslAllowInvalidCertificates = false;
    // This mode lives outside the SSL record, but the outcome of storeSSLServerOptions depends on
    // it: with no arguments at all, x509 fails where undefined passes.
    serverGlobalParams.clusterAuthMode.store(ServerGlobalParams::ClusterAuthMode_undefined);
}

// Parses the command line into env and validates it; the parse's status.
Status parse(const OptionSection& section, std::vector<std::string> args, Environment* env) {
    // Takes the place of the program name that comes first in argv. args is a copy, so the
    // caller's list stays as it was.
    args.insert(args.begin(), "prog");
    optionenvironment::OptionsParser parser;
    Status status = parser.run(section, args, {}, env);
    // Constraints are checked only on an Environment that parsed, so a parse error is returned as
    // it is and not hidden by a later constraint message.
    if (status.isOK())
        status = env->validate();
    return status;
}

// One expected row of a section, compared field by field with the OptionDescription at the same
// position.
struct Registered {
    std::string dottedName;
    std::string singleName;
    OptionType type;
    std::string description;
};

// Compares by position, so the rows must stand in the order listAllOptions yields, and names and
// help texts must match exactly. The size check is an ASSERT because the loop indexes both lists
// with the same i; it leaves this helper only, not the calling test.
void expectRegistered(const OptionSection& section, const std::vector<Registered>& expected) {
    std::vector<OptionDescription> all;
    ASSERT_TRUE(section.listAllOptions(&all).isOK());
    ASSERT_EQ(expected.size(), all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(expected[i].dottedName);
        EXPECT_EQ(expected[i].dottedName, all[i]._dottedName);
        EXPECT_EQ(expected[i].singleName, all[i]._singleName);
        EXPECT_EQ(expected[i].type, all[i]._type);
        EXPECT_EQ(expected[i].description, all[i]._description);
        // The one option that a YAML file may not set. No client option has this dotted name, so
        // for the client section every row must allow AnySource.
        const bool commandLineAndIniOnly = all[i]._dottedName == "net.ssl.sslOnNormalPorts";
        EXPECT_EQ(commandLineAndIniOnly ? (CommandLine | IniFile) : optionenvironment::AnySource,
                  all[i]._allowedSources);
    }
}

TEST(SSLOptionsTest, RegistersTheServerOptions) {
    expectRegistered(
        serverSection(),
        {
            {"net.ssl.sslOnNormalPorts", "sslOnNormalPorts", OptionType::Switch,
             "use ssl on configured ports"},
            {"net.ssl.mode", "sslMode", OptionType::String,
             "set the SSL operation mode (noSSL|acceptSSL|sendAcceptSSL|sslOnly)"},
            {"net.ssl.PEMKeyFile", "sslPEMKeyFile", OptionType::String, "PEM file for ssl"},
            {"net.ssl.PEMKeyPassword", "sslPEMKeyPassword", OptionType::String,
             "PEM file password"},
            {"net.ssl.clusterFile", "sslClusterFile", OptionType::String,
             "Key file for internal SSL authentication"},
            {"net.ssl.clusterPassword", "sslClusterPassword", OptionType::String,
             "Internal authentication key file password"},
            {"net.ssl.CAFile", "sslCAFile", OptionType::String,
             "Certificate Authority file for SSL"},
            {"net.ssl.CRLFile", "sslCRLFile", OptionType::String,
             "Certificate Revocation List file for SSL"},
            {"net.ssl.weakCertificateValidation", "sslWeakCertificateValidation",
             OptionType::Switch, "allow client to connect without presenting a certificate"},
            {"net.ssl.allowInvalidCertificates", "sslAllowInvalidCertificates",
             OptionType::Switch, "allow connections to servers with invalid certificates"},
            {"net.ssl.FIPSMode", "sslFIPSMode", OptionType::Switch,
             "activate FIPS 140-2 mode at startup"},
        });
}

// Here "ssl" is both a switch and the prefix of the other dotted names. A nested YAML file that
// sets both therefore needs the value leaf, as in ssl: {value: true, CAFile: ca.pem}.
TEST(SSLOptionsTest, RegistersTheClientOptions) {
    expectRegistered(
        clientSection(),
        {
            {"ssl", "ssl", OptionType::Switch, "use SSL for all connections"},
            {"ssl.CAFile", "sslCAFile", OptionType::String, "Certificate Authority file for SSL"},
            {"ssl.PEMKeyFile", "sslPEMKeyFile", OptionType::String,
             "PEM certificate/key file for SSL"},
            {"ssl.PEMKeyPassword", "sslPEMKeyPassword", OptionType::String,
             "password for key in PEM file for SSL"},
            {"ssl.CRLFile", "sslCRLFile", OptionType::String,
             "Certificate Revocation List file for SSL"},
            {"ssl.allowInvalidCertificates", "sslAllowInvalidCertificates", OptionType::Switch,
             "allow connections to servers with invalid certificates"},
            {"ssl.FIPSMode", "sslFIPSMode", OptionType::Switch,
             "activate FIPS 140-2 mode at startup"},
        });
}

TEST(SSLOptionsTest, StoresServerOptionsAfterCrossChecks) {
    const std::string cwd = std::filesystem::current_path().string();
    const std::string enable = "need to enable SSL via the sslMode flag when using SSL "
                               "configuration parameters";
    // One command line with its expected outcome. mode is the number sslMode must hold after the
    // store, also when the store fails.
    struct Case {
        std::vector<std::string> args;
        int clusterAuthMode;
        std::string error;  // empty: OK
        int mode;
    };
    const int undefined = ServerGlobalParams::ClusterAuthMode_undefined;
    // Modes count from 0 (disabled) to 3 (requireSSL). A refused mode text leaves 0, while a later
    // failing check leaves the mode already stored: requireSSL without a key file gives BadValue
    // and still 3, and sslOnNormalPorts beside allowSSL gives BadValue and 1. Mode texts are
    // case-sensitive, so RequireSSL is refused.
    const Case cases[] = {
        {{}, undefined, "", 0},
        {{"--sslMode", "requireSSL"}, undefined, "need sslPEMKeyFile when SSL is enabled", 3},
        {{"--sslMode", "sslOnly"}, undefined, "unsupported value for sslMode sslOnly", 0},
        {{"--sslMode", "RequireSSL"}, undefined, "unsupported value for sslMode RequireSSL", 0},
        {{"--sslMode", "disabled"}, undefined, "", 0},
        {{"--sslMode", "allowSSL", "--sslPEMKeyFile", "k.pem"}, undefined, "", 1},
        {{"--sslMode", "preferSSL", "--sslPEMKeyFile", "k.pem"}, undefined, "", 2},
        {{"--sslOnNormalPorts", "--sslPEMKeyFile", "k.pem"}, undefined, "", 3},
        {{"--sslOnNormalPorts", "--sslMode", "allowSSL", "--sslPEMKeyFile", "k.pem"},
         undefined, "can't have both sslMode and sslOnNormalPorts", 1},
        {{"--sslCAFile", "ca.pem"}, undefined, enable, 0},
        {{"--sslPEMKeyPassword", "pw"}, undefined, enable, 0},
        {{"--sslFIPSMode"}, undefined, enable, 0},
        {{"--sslWeakCertificateValidation"}, undefined, enable, 0},
        {{"--sslAllowInvalidCertificates"}, undefined, "", 0},
        {{"--sslMode", "requireSSL", "--sslPEMKeyFile", "k", "--sslWeakCertificateValidation"},
         undefined, "need sslCAFile with sslWeakCertificateValidation", 3},
        {{"--sslMode", "requireSSL", "--sslPEMKeyFile", "k", "--sslCRLFile", "crl"}, undefined,
         "need sslCAFile with sslCRLFile", 3},
        {{"--sslMode", "requireSSL", "--sslPEMKeyFile", "k", "--sslCRLFile", "crl", "--sslCAFile",
          "ca", "--sslWeakCertificateValidation"},
         undefined, "", 3},
        {{}, ServerGlobalParams::ClusterAuthMode_x509, "need to enable SSL via the sslMode flag", 0},
        {{}, ServerGlobalParams::ClusterAuthMode_sendX509, "need to enable SSL via the sslMode flag",
         0},
        {{}, ServerGlobalParams::ClusterAuthMode_sendKeyFile,
         "need to enable SSL via the sslMode flag", 0},
        {{}, ServerGlobalParams::ClusterAuthMode_keyFile, "", 0},
        {{"--sslMode", "allowSSL", "--sslPEMKeyFile", "k"}, ServerGlobalParams::ClusterAuthMode_x509,
         "", 1},
    };
    for (const Case& c : cases) {
        std::string trace;
        // The arguments are joined into the trace so that a failure in this loop names its command
        // line.
        for (const std::string& arg : c.args)
            trace += arg + " ";
        SCOPED_TRACE(trace);
        resetParams();
        // Must follow resetParams, which sets this mode back to undefined and would otherwise wipe
        // the value of the case.
        serverGlobalParams.clusterAuthMode.store(c.clusterAuthMode);
        Environment env;
        // Parsing and validation must succeed in every row, so an error seen below comes from the
        // cross-checks in storeSSLServerOptions and not from the parser.
        ASSERT_TRUE(parse(serverSection(), c.args, &env).isOK());
        const Status status = storeSSLServerOptions(env);
        if (c.error.empty()) {
            EXPECT_TRUE(status.isOK()) << status.toString();
        } else {
            EXPECT_EQ(ErrorCode::BadValue, status.code());
            EXPECT_EQ(c.error, status.reason());
        }
        // Stands outside the branch on purpose of both outcomes: the stored mode is compared after
        // a failure as well as after success.
        EXPECT_EQ(c.mode, sslGlobalParams.sslMode.load());
    }

    resetParams();
    Environment env;
    // Mixes relative and absolute file names. --sslPEMKeyPassword is followed directly by another
    // option, so it is given without a value.
    ASSERT_TRUE(parse(serverSection(),
                      {"--sslMode", "requireSSL", "--sslPEMKeyFile", "k.pem", "--sslClusterFile",
                       "/abs/c.pem", "--sslCAFile", "sub/ca.pem", "--sslCRLFile", "crl",
                       "--sslPEMKeyPassword", "--sslClusterPassword", "secret", "--sslFIPSMode",
                       "--sslAllowInvalidCertificates"},
                      &env)
                    .isOK());
    ASSERT_TRUE(storeSSLServerOptions(env).isOK());
    const SSLGlobalParams& p = sslGlobalParams;
    // A relative name is joined to the current directory: from /work, k.pem would become
    // /work/k.pem and sub/ca.pem would become /work/sub/ca.pem. The absolute /abs/c.pem comes
    // through unchanged.
    EXPECT_EQ((std::filesystem::path(cwd) / "k.pem").string(), p.sslPEMKeyFile);
    EXPECT_EQ("/abs/c.pem", p.sslClusterFile);
    EXPECT_EQ((std::filesystem::path(cwd) / "sub/ca.pem").string(), p.sslCAFile);
    EXPECT_EQ((std::filesystem::path(cwd) / "crl").string(), p.sslCRLFile);
    // The password option given without a value is accepted and stored as empty text; it does not
    // swallow the --sslClusterPassword that follows it.
    EXPECT_EQ("", p.sslPEMKeyPassword);
    EXPECT_EQ("secret", p.sslClusterPassword);
    EXPECT_TRUE(p.sslFIPSMode);
    EXPECT_TRUE(p.sslAllowInvalidCertificates);
    EXPECT_FALSE(p.sslWeakCertificateValidation);
    // The record is shared by the whole process, so its initial values are put back for tests that
    // run later.
    resetParams();
}

TEST(SSLOptionsTest, StoresClientOptionsUnchanged) {
    resetParams();
    Environment env;
    ASSERT_TRUE(parse(clientSection(),
                      {"--ssl", "--sslPEMKeyFile", "k.pem", "--sslPEMKeyPassword", "pw",
                       "--sslCAFile", "ca.pem", "--sslCRLFile", "crl", "--sslFIPSMode",
                       "--sslAllowInvalidCertificates"},
                      &env)
                    .isOK());
    ASSERT_TRUE(storeSSLClientOptions(env).isOK());
    const SSLGlobalParams& p = sslGlobalParams;
    // The client has no mode option: the plain --ssl switch is stored as requireSSL.
    EXPECT_EQ(SSLGlobalParams::SSLMode_requireSSL, p.sslMode.load());
    // Stays relative, unlike the server's key file, which is made absolute.
    EXPECT_EQ("k.pem", p.sslPEMKeyFile);
    EXPECT_EQ("pw", p.sslPEMKeyPassword);
    EXPECT_EQ("ca.pem", p.sslCAFile);
    EXPECT_EQ("crl", p.sslCRLFile);
    EXPECT_TRUE(p.sslFIPSMode);
    EXPECT_TRUE(p.sslAllowInvalidCertificates);

    // The second half stores an Environment without options, which must leave the initial values
    // alone. p is a reference to the global record, so it sees both the reset and this store.
    resetParams();
    Environment none;
    ASSERT_TRUE(parse(clientSection(), {}, &none).isOK());
    ASSERT_TRUE(storeSSLClientOptions(none).isOK());
    EXPECT_EQ(SSLGlobalParams::SSLMode_disabled, p.sslMode.load());
    EXPECT_EQ("", p.sslPEMKeyFile);
}

// Covers rules that are constraints on the option set: parse already reports them through
// validate, so nothing is stored here and no reset is needed.
TEST(SSLOptionsTest, ClientOptionsRequireSSL) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // The messages use dotted names, not the command-line spelling. A CRL file needs a CA file
    // even when ssl is given; adding --sslCAFile satisfies both rules.
    const Case cases[] = {
        {{"--sslCAFile", "ca"}, "ssl is required when ssl.CAFile is specified"},
        {{"--sslFIPSMode"}, "ssl is required when ssl.FIPSMode is specified"},
        {{"--ssl", "--sslCRLFile", "crl"}, "ssl.CAFile is required when ssl.CRLFile is specified"},
        {{"--ssl", "--sslCRLFile", "crl", "--sslCAFile", "ca"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        Environment env;
        const Status status = parse(clientSection(), c.args, &env);
        if (c.error.empty())
            EXPECT_TRUE(status.isOK()) << status.toString();
        else
            EXPECT_EQ(c.error, status.reason());
    }
}

}  // namespace
}  // namespace telvo
