#include "telvo/db/auth/user_document_parser.h"

namespace telvo {

Status V2UserDocumentParser::checkValidUserDocument(const BSONObj& doc) {
    (void)doc;
    // The rules come with the user-management layer; until then no user
    // document is taken unchecked.
    return Status(ErrorCode::BadValue, "user documents cannot be checked by this program");
}

}  // namespace telvo
