// Hiding the values of secret-carrying options before the command line and
// the parsed options are kept: the argument vector and the document of parsed
// options both have the values of the password options replaced by
// "<password>". The list of password option names is fixed: sslPEMKeyPassword,
// ssl.PEMKeyPassword, servicePassword and its dotted name
// processManagement.windowsService.servicePassword, compared exactly.
//
// Each operation changes only its argument; no state, any thread.
#pragma once

#include <string>
#include <vector>

namespace telvo {

class BSONObj;

// Whether name is exactly one of the password option names.
bool isPasswordOptionName(const char* name);

// Whether arg is '-' or "--" followed by exactly a password option name (an
// '=' is not treated specially).
bool isPasswordSwitch(const char* arg);

// Hides the values in place, keeping their lengths: every character after
// the '=' of "--name=value", or of the argument after "--name" (when there
// is a non-empty one, which is then not examined as an option itself),
// becomes 'x'.
void censorArgvArray(int argc, char** argv);

// "--name value" gets "<password>" as its value argument (when there is
// one); "--name=value" becomes "--name=<password>". One or two dashes.
void censorArgv(std::vector<std::string>* args);

// Rebuilds the document with the String values of password options, by
// dotted name (array positions not counted), replaced by "<password>".
void censorBSONObj(BSONObj* params);

}  // namespace telvo
