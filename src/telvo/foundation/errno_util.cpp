/*
 * Formats a system error number and its message as one line of text.
 */
#include "telvo/foundation/errno_util.h"

#include "telvo/platform/os_error.h"

namespace telvo {

std::string errnoWithDescription(int errorCode) {
    // Fetched before the strings below are built, as their allocations may change the thread's
    // last error.
    if (errorCode < 0)
        errorCode = platform::lastSystemError();
    std::string text = "errno:" + std::to_string(errorCode) + " ";
    const std::string message = platform::systemErrorMessage(errorCode);
    // Without a line break the search gives npos and the whole message is appended.
    text.append(message, 0, message.find_first_of("\r\n"));
    return text;
}

}  // namespace telvo
