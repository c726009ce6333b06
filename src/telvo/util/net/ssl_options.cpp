#include "telvo/util/net/ssl_options.h"

#include <filesystem>

#include "telvo/foundation/error_codes.h"
#include "telvo/logger/log.h"
#include "telvo/util/options/environment.h"
#include "telvo/util/options/option_section.h"
#include "telvo/util/options/server_options.h"

namespace telvo {

using optionenvironment::CommandLine;
using optionenvironment::Environment;
using optionenvironment::IniFile;
using optionenvironment::OptionSection;
using optionenvironment::OptionType;
using optionenvironment::Value;

SSLGlobalParams sslGlobalParams;

namespace {

Status badValue(const std::string& reason) {
    return Status(ErrorCode::BadValue, reason);
}

// The text of a present key.
std::string textOf(const Environment& params, const char* key) {
    return params[key].as<std::string>();
}

void storeIfPresent(const Environment& params, const char* key, std::string* field) {
    if (params.count(key))
        *field = textOf(params, key);
}

void storeAbsolutePathIfPresent(const Environment& params, const char* key, std::string* field) {
    if (params.count(key))
        *field = std::filesystem::absolute(std::filesystem::path(textOf(params, key))).string();
}

void setIfPresent(const Environment& params, const char* key, bool* field) {
    if (params.count(key))
        *field = true;
}

}  // namespace

Status addSSLServerOptions(OptionSection* options) {
    options->addOptionChaining("net.ssl.sslOnNormalPorts", "sslOnNormalPorts", OptionType::Switch,
                               "use ssl on configured ports")
        .setSources(CommandLine | IniFile);
    options->addOptionChaining("net.ssl.mode", "sslMode", OptionType::String,
                               "set the SSL operation mode (noSSL|acceptSSL|sendAcceptSSL|sslOnly)");
    options->addOptionChaining("net.ssl.PEMKeyFile", "sslPEMKeyFile", OptionType::String,
                               "PEM file for ssl");
    options->addOptionChaining("net.ssl.PEMKeyPassword", "sslPEMKeyPassword", OptionType::String,
                               "PEM file password")
        .setImplicit(Value(std::string()));
    options->addOptionChaining("net.ssl.clusterFile", "sslClusterFile", OptionType::String,
                               "Key file for internal SSL authentication");
    options->addOptionChaining("net.ssl.clusterPassword", "sslClusterPassword", OptionType::String,
                               "Internal authentication key file password")
        .setImplicit(Value(std::string()));
    options->addOptionChaining("net.ssl.CAFile", "sslCAFile", OptionType::String,
                               "Certificate Authority file for SSL");
    options->addOptionChaining("net.ssl.CRLFile", "sslCRLFile", OptionType::String,
                               "Certificate Revocation List file for SSL");
    options->addOptionChaining("net.ssl.weakCertificateValidation", "sslWeakCertificateValidation",
                               OptionType::Switch,
                               "allow client to connect without presenting a certificate");
    options->addOptionChaining("net.ssl.allowInvalidCertificates", "sslAllowInvalidCertificates",
                               OptionType::Switch,
                               "allow connections to servers with invalid certificates");
    options->addOptionChaining("net.ssl.FIPSMode", "sslFIPSMode", OptionType::Switch,
                               "activate FIPS 140-2 mode at startup");
    return Status::OK();
}

Status addSSLClientOptions(OptionSection* options) {
    options->addOptionChaining("ssl", "ssl", OptionType::Switch, "use SSL for all connections");
    options->addOptionChaining("ssl.CAFile", "sslCAFile", OptionType::String,
                               "Certificate Authority file for SSL")
        .requiresOption("ssl");
    options->addOptionChaining("ssl.PEMKeyFile", "sslPEMKeyFile", OptionType::String,
                               "PEM certificate/key file for SSL")
        .requiresOption("ssl");
    options->addOptionChaining("ssl.PEMKeyPassword", "sslPEMKeyPassword", OptionType::String,
                               "password for key in PEM file for SSL")
        .requiresOption("ssl");
    options->addOptionChaining("ssl.CRLFile", "sslCRLFile", OptionType::String,
                               "Certificate Revocation List file for SSL")
        .requiresOption("ssl")
        .requiresOption("ssl.CAFile");
    options->addOptionChaining("ssl.allowInvalidCertificates", "sslAllowInvalidCertificates",
                               OptionType::Switch,
                               "allow connections to servers with invalid certificates")
        .requiresOption("ssl");
    options->addOptionChaining("ssl.FIPSMode", "sslFIPSMode", OptionType::Switch,
                               "activate FIPS 140-2 mode at startup")
        .requiresOption("ssl");
    return Status::OK();
}

Status storeSSLServerOptions(const Environment& params) {
    SSLGlobalParams& p = sslGlobalParams;
    if (params.count("net.ssl.mode")) {
        const std::string mode = textOf(params, "net.ssl.mode");
        if (mode == "disabled")
            p.sslMode.store(SSLGlobalParams::SSLMode_disabled);
        else if (mode == "allowSSL")
            p.sslMode.store(SSLGlobalParams::SSLMode_allowSSL);
        else if (mode == "preferSSL")
            p.sslMode.store(SSLGlobalParams::SSLMode_preferSSL);
        else if (mode == "requireSSL")
            p.sslMode.store(SSLGlobalParams::SSLMode_requireSSL);
        else
            return badValue("unsupported value for sslMode " + mode);
    }

    storeAbsolutePathIfPresent(params, "net.ssl.PEMKeyFile", &p.sslPEMKeyFile);
    storeAbsolutePathIfPresent(params, "net.ssl.clusterFile", &p.sslClusterFile);
    storeAbsolutePathIfPresent(params, "net.ssl.CAFile", &p.sslCAFile);
    storeAbsolutePathIfPresent(params, "net.ssl.CRLFile", &p.sslCRLFile);
    storeIfPresent(params, "net.ssl.PEMKeyPassword", &p.sslPEMKeyPassword);
    storeIfPresent(params, "net.ssl.clusterPassword", &p.sslClusterPassword);
    setIfPresent(params, "net.ssl.weakCertificateValidation", &p.sslWeakCertificateValidation);
    setIfPresent(params, "net.ssl.allowInvalidCertificates", &p.sslAllowInvalidCertificates);
    setIfPresent(params, "net.ssl.FIPSMode", &p.sslFIPSMode);

    if (params.count("net.ssl.sslOnNormalPorts")) {
        if (params.count("net.ssl.mode"))
            return badValue("can't have both sslMode and sslOnNormalPorts");
        p.sslMode.store(SSLGlobalParams::SSLMode_requireSSL);
    }

    if (p.sslMode.load() != SSLGlobalParams::SSLMode_disabled) {
        if (p.sslPEMKeyFile.empty())
            return badValue("need sslPEMKeyFile when SSL is enabled");
        if (p.sslWeakCertificateValidation && p.sslCAFile.empty())
            return badValue("need sslCAFile with sslWeakCertificateValidation");
        if (p.sslCRLFile.empty() && p.sslCAFile.empty())
            warning() << "No SSL certificate validation can be performed since no CA file has "
                         "been provided; please specify an sslCAFile parameter";
        if (!p.sslCRLFile.empty() && p.sslCAFile.empty())
            return badValue("need sslCAFile with sslCRLFile");
    } else if (!p.sslPEMKeyFile.empty() || !p.sslPEMKeyPassword.empty() ||
               !p.sslClusterFile.empty() || !p.sslClusterPassword.empty() ||
               !p.sslCAFile.empty() || !p.sslCRLFile.empty() ||
               p.sslWeakCertificateValidation || p.sslFIPSMode) {
        return badValue(
            "need to enable SSL via the sslMode flag when using SSL configuration parameters");
    }

    const int clusterAuthMode = serverGlobalParams.clusterAuthMode.load();
    if ((clusterAuthMode == ServerGlobalParams::ClusterAuthMode_sendKeyFile ||
         clusterAuthMode == ServerGlobalParams::ClusterAuthMode_sendX509 ||
         clusterAuthMode == ServerGlobalParams::ClusterAuthMode_x509) &&
        p.sslMode.load() == SSLGlobalParams::SSLMode_disabled)
        return badValue("need to enable SSL via the sslMode flag");
    return Status::OK();
}

Status storeSSLClientOptions(const Environment& params) {
    SSLGlobalParams& p = sslGlobalParams;
    if (params.count("ssl"))
        p.sslMode.store(SSLGlobalParams::SSLMode_requireSSL);
    storeIfPresent(params, "ssl.PEMKeyFile", &p.sslPEMKeyFile);
    storeIfPresent(params, "ssl.PEMKeyPassword", &p.sslPEMKeyPassword);
    storeIfPresent(params, "ssl.CAFile", &p.sslCAFile);
    storeIfPresent(params, "ssl.CRLFile", &p.sslCRLFile);
    setIfPresent(params, "ssl.allowInvalidCertificates", &p.sslAllowInvalidCertificates);
    setIfPresent(params, "ssl.FIPSMode", &p.sslFIPSMode);
    return Status::OK();
}

}  // namespace telvo
