// The namespace a command names: its database and a collection the request
// gives, joined with a '.', refusing the names that cannot make one (user
// errors 17235 for a '.' in the database name, 17246 for a collection name
// starting with '.', 17295 for an embedded NUL). Pure; any thread.
#pragma once

#include <string>

namespace telvo {

std::string commandNamespace(const std::string& dbname, const std::string& collection);

}  // namespace telvo
