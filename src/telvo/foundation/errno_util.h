// The text of a system error number for error messages. Safe from any thread.
#pragma once

#include <string>

namespace telvo {

// "errno:<code> <first line of the system's message>". A negative code
// stands for the calling thread's last system error.
std::string errnoWithDescription(int errorCode = -1);

}  // namespace telvo
