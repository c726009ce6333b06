// Storing the parsed general server options into ServerGlobalParams: the
// server's storage step of start-up option handling. It also sets the global
// log domain's verbosity and the date format of log lines, checks the option
// combinations that constraints cannot express and applies the
// "setParameter" pairs to the registered server parameters.
//
// Runs once, on the start-up thread, before the library starts threads.
#pragma once

#include <string>
#include <vector>

#include "telvo/foundation/status.h"

namespace telvo {

namespace optionenvironment {
class Environment;
}  // namespace optionenvironment

// OK, or the first failure met; what the steps before it stored stays stored.
// A value of another type than its option's throws MsgAssertionException
// 17114.
Status storeGeneralServerOptions(const optionenvironment::Environment& params,
                                 const std::vector<std::string>& args);

// Sets the registered server parameter name from its text, as a
// "setParameter" pair at start-up does: BadValue for an unknown name, a
// parameter that may not be set at start-up, or a value it refuses.
Status storeStartupServerParameter(const std::string& name, const std::string& text);

}  // namespace telvo
