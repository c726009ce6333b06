#include "telvo/db/credential_namespace.h"

namespace telvo {

bool isCredentialNamespace(StringData ns) {
    const StringData::size_type dot = ns.find('.');
    if (dot == StringData::npos)
        return false;
    const StringData collection = ns.substr(dot + 1);
    if (collection == "system.users")
        return true;
    if (ns.substr(0, dot) != "admin")
        return false;
    return collection == "system.new_users" || collection == "system.backup_users" ||
        collection == "system.roles" || collection == "system.version";
}

std::string documentTextForNamespace(StringData ns, const BSONObj& doc) {
    return isCredentialNamespace(ns) ? kRedactedDocumentText.toString() : doc.toString();
}

}  // namespace telvo
