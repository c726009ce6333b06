#include "telvo/util/password.h"

#include <iostream>

#include "telvo/platform/terminal_mode.h"

namespace telvo {

std::string askPassword() {
    std::cout << "Enter password: " << std::flush;
    const int fd = platform::kStandardInputDescriptor;

    platform::TerminalMode saved;
    if (const int err = platform::getTerminalMode(fd, &saved)) {
        std::cerr << "Cannot get console mode " << err << std::endl;
        return std::string();
    }
    if (const int err = platform::setTerminalModeWithoutEcho(fd, saved)) {
        std::cerr << "Cannot set console mode " << err << std::endl;
        return std::string();
    }

    std::string password;
    std::getline(std::cin, password);

    if (const int err = platform::setTerminalMode(fd, saved)) {
        std::cerr << "Cannot set console mode " << err << std::endl;
        return std::string();
    }
    // The typed Enter was not echoed.
    std::cout << std::endl;
    return password;
}

}  // namespace telvo
