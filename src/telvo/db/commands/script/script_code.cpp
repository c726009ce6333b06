#include "telvo/db/commands/script/script_code.h"

#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"

namespace telvo {

std::string codeAsString(const BSONElement& element) {
    switch (element.type()) {
        case String:
        case Code:
            return std::string(element.valuestr(), element.valuestrsize() - 1);
        case CodeWScope:
            return std::string(element.codeWScopeCode(), element.codeWScopeCodeLen() - 1);
        default:
            break;
    }
    log() << "can't convert type: " << static_cast<int>(element.type()) << " to code";
    uassertFailed(10062, "not code");
}

}  // namespace telvo
