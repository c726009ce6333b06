// GlobalWriteCommand: the base of the commands that run under the global
// write lock, which the dispatcher takes for the whole run, and only on a
// primary (applyOps, convertToCapped, renameCollection). A plain Command
// otherwise; see commands.h.
#pragma once

#include "telvo/db/commands/commands.h"

namespace telvo {

class GlobalWriteCommand : public Command {
public:
    // properties say the rest (admin-only, logged), but for the lock and
    // placement.
    explicit GlobalWriteCommand(StringData name, CommandProperties properties = {})
        : Command(name, globalWrite(properties)) {}

private:
    static CommandProperties globalWrite(CommandProperties properties) {
        properties.lockGlobally = true;
        return properties.running(LockType::kWrite, false);
    }
};

}  // namespace telvo
