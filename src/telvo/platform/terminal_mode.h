// The input mode of a terminal, so that a password can be typed without
// being echoed. Functions return 0 or a system error number (ENOTTY when the
// descriptor is not a terminal, for example when standard input comes from a
// file or a pipe). Safe from any thread; the mode itself is the terminal's.
#pragma once

namespace telvo::platform {

constexpr int kStandardInputDescriptor = 0;

// A saved terminal mode, opaque to callers.
struct TerminalMode {
    alignas(8) unsigned char bytes[128];
};

int getTerminalMode(int fd, TerminalMode* mode);

// Line input with echo off, derived from the given mode.
int setTerminalModeWithoutEcho(int fd, const TerminalMode& mode);

// Puts a saved mode back.
int setTerminalMode(int fd, const TerminalMode& mode);

}  // namespace telvo::platform
