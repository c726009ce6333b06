// ExceptionInfo's own operations, apart from the failure routines so that
// code which only checks and throws does not link the document builder.
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

std::string ExceptionInfo::toString() const {
    return "exception: " + std::to_string(code) + " " + msg;
}

void ExceptionInfo::append(BSONObjBuilder& b, StringData fieldName, StringData codeName) const {
    b.append(fieldName, msg.empty() ? StringData("unknown assertion") : StringData(msg));
    if (code != 0)
        b.append(codeName, code);
}

}  // namespace telvo
