// Fuzz target: untrusted bytes as a stored authorization document. Bytes
// that are not one valid document are no document; a valid one is read the
// ways the stored collections are read: as a version-2 user document to be
// checked and a user description to be loaded, as a version-1 user
// document, as a role document into a role graph (which is then
// recomputed), and element by element as a privilege document. Every
// reader answers with a Status or a false result and a message; a BSON type
// error of the documented throwing reads is an exception that abandons the
// read; a crash, an over-read or undefined behaviour is a finding.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "telvo/bson/bson_validate.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/db/auth/privilege_parser.h"
#include "telvo/db/auth/role_graph.h"
#include "telvo/db/auth/user.h"
#include "telvo/db/auth/user_document_parser.h"
#include "telvo/foundation/assert_util.h"

namespace {

using namespace telvo;

void readAsUserDocuments(const BSONObj& doc) {
    (void)V2UserDocumentParser::checkValidUserDocument(doc);
    User v2(UserName("u", "test"));
    try {
        (void)V2UserDocumentParser::initializeCredentials(&v2, doc);
    } catch (const DBException&) {
    }
    (void)V2UserDocumentParser::initializeRoles(doc, &v2);
    (void)V2UserDocumentParser::initializeInheritedPrivileges(doc, &v2);
    std::vector<RoleName> roles;
    (void)V2UserDocumentParser::parseRoleObjectArray(doc, &roles);

    for (const char* db : {"admin", "test"}) {
        User v1(UserName("u", db));
        (void)V1UserDocumentParser::initializeRoles(&v1, doc, db);
        try {
            (void)V1UserDocumentParser::initializeCredentials(&v1, doc);
        } catch (const DBException&) {
        }
    }
}

void readAsPrivileges(const BSONObj& doc) {
    for (BSONObjIterator it(doc); it.hasMore();) {
        const BSONElement element = it.next();
        if (element.type() != Object)
            continue;
        ParsedPrivilege parsed;
        std::string message;
        Privilege privilege{ResourcePattern(), ActionSet()};
        if (parsed.parseBSON(element.embeddedObject(), &message) && parsed.isValid(&message) &&
            ParsedPrivilege::toPrivilege(parsed, &privilege, &message)) {
            ParsedPrivilege back;
            (void)ParsedPrivilege::fromPrivilege(privilege, &back, &message);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    telvo::fuzz::runStartupInitializers();
    const std::unique_ptr<char[]> bytes = telvo::fuzz::validDocument(data, size);
    if (!bytes)
        return 0;
    const BSONObj doc(bytes.get());
    readAsUserDocuments(doc);
    readAsPrivileges(doc);
    RoleGraph graph;
    (void)graph.addRoleFromDocument(doc);
    (void)graph.recomputePrivilegeData();
    return 0;
}
