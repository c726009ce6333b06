#include "telvo/db/credential_namespace.h"

#include <initializer_list>

#include "telvo/bson/bsonobjbuilder.h"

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

namespace {

bool isOneOf(StringData name, std::initializer_list<StringData> names) {
    for (StringData n : names)
        if (name == n)
            return true;
    return false;
}

// Whether the top-level field of the named command holds a secret.
bool isSecretField(StringData command, StringData field) {
    if (field == "pwd")
        return true;
    if (isOneOf(command, {"authenticate", "copydb"}))
        return isOneOf(field, {"key", "nonce"});
    if (isOneOf(command, {"saslStart", "saslContinue"}))
        return field == "payload";
    return false;
}

}  // namespace

BSONObj redactedCommandDocument(const BSONObj& command) {
    const StringData name = command.firstElement().fieldNameSlice();
    BSONObjBuilder b;
    BSONObjIterator it(command);
    while (it.hasMore()) {
        const BSONElement e = it.next();
        if (isSecretField(name, e.fieldNameSlice()))
            b.append(e.fieldNameSlice(), kRedactedValue);
        else
            b.append(e);
    }
    return b.obj();
}

}  // namespace telvo
