// The password prompt of the tools: a password typed on the console without
// echo. Reads standard input; one caller at a time (the start-up thread).
#pragma once

#include <string>

namespace telvo {

// Writes "Enter password: " to standard output, reads one line with echo
// off, restores the terminal and ends the prompt's line. When standard input
// is not a terminal whose mode can be read and set, writes "Cannot get
// console mode " or "Cannot set console mode " and the system error number
// to standard error and returns the empty string.
std::string askPassword();

}  // namespace telvo
