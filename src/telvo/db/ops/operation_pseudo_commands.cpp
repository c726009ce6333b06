#include "telvo/db/ops/operation_pseudo_commands.h"

namespace telvo {

void inProgCommand(Message& request, DbResponse& result) {
    (void)request;
    (void)result;
}

void killOpCommand(Message& request, DbResponse& result) {
    (void)request;
    (void)result;
}

void unlockFsyncCommand(const std::string& ns, Message& request, DbResponse& result) {
    (void)ns;
    (void)request;
    (void)result;
}

}  // namespace telvo
