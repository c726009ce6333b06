// The pooled script scope a script-running command borrows for one run: the
// pool is the database and the kind of work followed by the names of the
// users authenticated on the calling connection, so that connections with
// different users never share a scope's globals. Called on the command's
// thread; the scope goes back to the pool when the caller destroys it.
#pragma once

#include <memory>
#include <string>

#include "telvo/scripting/engine.h"

namespace telvo {

// globalScriptEngine must be set.
std::unique_ptr<Scope> borrowCommandScope(const std::string& dbname, const std::string& scopeType);

}  // namespace telvo
