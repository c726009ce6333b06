// GlobalWriteCommand: the base of the commands that run under the global
// write lock, which the dispatcher takes for the whole run, and only on a
// primary (applyOps, convertToCapped, renameCollection). A plain Command
// otherwise; see commands.h.
#pragma once

#include "telvo/db/commands/commands.h"

namespace telvo {

class GlobalWriteCommand : public Command {
public:
    using Command::Command;
    int lockType() const override {
        return 1;
    }
    bool lockGlobally() const override {
        return true;
    }
    bool slaveOk() const override {
        return false;
    }
};

}  // namespace telvo
