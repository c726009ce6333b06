#include "telvo/db/repl/rs_view.h"

#include <mutex>

namespace telvo {

std::atomic<ReplSetView*> theReplSet{nullptr};

namespace {
std::mutex startupStatusMsgMutex;
std::string startupStatusMessage;
}  // namespace

std::string startupStatusMsg() {
    std::lock_guard<std::mutex> lk(startupStatusMsgMutex);
    return startupStatusMessage;
}

void setStartupStatusMsg(const std::string& message) {
    std::lock_guard<std::mutex> lk(startupStatusMsgMutex);
    startupStatusMessage = message;
}

}  // namespace telvo
