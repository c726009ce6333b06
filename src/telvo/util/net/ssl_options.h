// The SSL options of a server and of a client, and the process-wide record
// sslGlobalParams that their storage fills after cross-checks. The system has
// no SSL transport: the settings are only stored; the record keeps its
// initial values (mode disabled, empty texts, switches off) unless an option
// set is registered and stored.
//
// Registration and storage run on the start-up thread before any connection
// work. sslMode is atomic because a command's thread reads it; the texts and
// switches are written only during start-up. The two password fields are
// secrets: nothing here logs or echoes them.
#pragma once

#include <atomic>
#include <string>

#include "telvo/foundation/status.h"

namespace telvo {

namespace optionenvironment {
class OptionSection;
class Environment;
}  // namespace optionenvironment

struct SSLGlobalParams {
    enum SSLModes {
        SSLMode_disabled = 0,
        SSLMode_allowSSL = 1,
        SSLMode_preferSSL = 2,
        SSLMode_requireSSL = 3,
    };

    std::atomic<int> sslMode{SSLMode_disabled};
    std::string sslPEMKeyFile;
    std::string sslPEMKeyPassword;
    std::string sslClusterFile;
    std::string sslClusterPassword;
    std::string sslCAFile;
    std::string sslCRLFile;
    bool sslWeakCertificateValidation = false;
    bool sslFIPSMode = false;
    bool sslAllowInvalidCertificates = false;
};

extern SSLGlobalParams sslGlobalParams;

// Both always OK; a duplicate option name throws from the option machinery.
Status addSSLServerOptions(optionenvironment::OptionSection* options);
Status addSSLClientOptions(optionenvironment::OptionSection* options);

// OK, or BadValue naming the inconsistency; values stored before a failing
// check stay stored. Server file names are made absolute against the
// current directory.
Status storeSSLServerOptions(const optionenvironment::Environment& params);
// Always OK: client values are stored unchanged, with no cross-checks.
Status storeSSLClientOptions(const optionenvironment::Environment& params);

}  // namespace telvo
