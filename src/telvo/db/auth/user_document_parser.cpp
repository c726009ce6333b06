#include "telvo/db/auth/user_document_parser.h"

namespace telvo {

Status V2UserDocumentParser::checkValidUserDocument(const BSONObj& doc) {
    (void)doc;
    // No user document is taken unchecked: every one is refused, since no
    // rule here can vouch for it.
    return Status(ErrorCode::BadValue, "user documents cannot be checked by this program");
}

}  // namespace telvo
