// Renaming a file without ever replacing one: when the target name exists
// the rename fails with EEXIST and both files stay as they were. Log
// rotation relies on it, so that two rotations within one second cannot
// overwrite the first rotated log. Stateless; any thread.
#pragma once

#include <string>

namespace telvo::platform {

// 0, or the system error number.
int renameNoReplace(const std::string& from, const std::string& to);

}  // namespace telvo::platform
