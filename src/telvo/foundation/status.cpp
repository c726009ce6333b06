/*
 * Creates and destroys the shared record behind a Status and renders a status as text. A record
 * starts with count zero, and the constructor takes the first reference.
 */
#include "telvo/foundation/status.h"

#include <ostream>

namespace telvo {

Status::StatusInfo* Status::StatusInfo::create(ErrorCode::Error code,
                                               const std::string& reason,
                                               int location) {
    // An OK with a reason or a location still needs a record, or either would be lost.
    if (code == ErrorCode::OK && reason.empty() && location == 0)
        return nullptr;
    return new StatusInfo(code, reason, location);
}

void Status::destroy(StatusInfo* info) {
    delete info;
}

Status::Status(ErrorCode::Error code, const std::string& reason, int location)
    : _info(StatusInfo::create(code, reason, location)) {
    ref(_info);
}

Status::Status(ErrorCode::Error code, const char* reason, int location)
    : Status(code, std::string(reason ? reason : ""), location) {}

std::string Status::toString() const {
    std::string text = codeString();
    // An OK status hides its reason here, but not its location.
    if (!isOK()) {
        text += ' ';
        text += reason();
    }
    if (location() != 0) {
        text += " @ ";
        text += std::to_string(location());
    }
    return text;
}

std::ostream& operator<<(std::ostream& stream, const Status& status) {
    return stream << status.codeString() << ' ' << status.reason();
}

}  // namespace telvo
