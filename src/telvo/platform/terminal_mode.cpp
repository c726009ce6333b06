/*
 * Saves, alters and restores a terminal's input mode, carrying the system's termios as raw bytes
 * inside TerminalMode. Callers read the mode first, since both setters start from a saved copy.
 */
#include "telvo/platform/terminal_mode.h"

#include <termios.h>

#include <cerrno>
#include <cstring>

namespace telvo::platform {

static_assert(sizeof(termios) <= sizeof(TerminalMode::bytes));

namespace {

termios toTermios(const TerminalMode& mode) {
    termios t;
    std::memcpy(&t, mode.bytes, sizeof(t));
    return t;
}

}  // namespace

int getTerminalMode(int fd, TerminalMode* mode) {
    termios t;
    if (::tcgetattr(fd, &t) != 0)
        return errno;
    std::memcpy(mode->bytes, &t, sizeof(t));
    return 0;
}

int setTerminalModeWithoutEcho(int fd, const TerminalMode& mode) {
    termios t = toTermios(mode);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Line input is forced on even when the saved mode had it off; the other settings stay as
    // saved.
    t.c_lflag |= ICANON;
    return ::tcsetattr(fd, TCSANOW, &t) == 0 ? 0 : errno;
}

int setTerminalMode(int fd, const TerminalMode& mode) {
    const termios t = toTermios(mode);
    return ::tcsetattr(fd, TCSANOW, &t) == 0 ? 0 : errno;
}

}  // namespace telvo::platform
