// The check of a version-2 user document before it is stored in a
// "system.users" collection: its name, database, credentials and roles.
// Pure; safe from any thread.
#pragma once

#include "telvo/bson/bsonobj.h"
#include "telvo/foundation/status.h"

namespace telvo {

class V2UserDocumentParser {
public:
    // OK, or BadValue with the first rule the document breaks.
    static Status checkValidUserDocument(const BSONObj& doc);
};

}  // namespace telvo
