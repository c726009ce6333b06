#include "telvo/db/credential_namespace.h"

#include <string>

#include "telvo/bson/bsonobjbuilder.h"

namespace telvo {

namespace {

// The fields that carry passwords, their digests, challenge keys and SASL
// exchanges in the commands of authentication and user management.
bool isSecretFieldName(StringData name) {
    return name == "pwd" || name == "digestPassword" || name == "key" || name == "payload" ||
        name == "credentials";
}

// doc with the values of every element from the index keepFirst on
// replaced.
BSONObj withValuesRedacted(const BSONObj& doc, int keepFirst) {
    BSONObjBuilder b;
    BSONObjIterator it(doc);
    for (int i = 0; it.hasMore(); ++i) {
        const BSONElement e = it.next();
        if (i < keepFirst)
            b.append(e);
        else
            b.append(e.fieldName(), kRedactedValueText);
    }
    return b.obj();
}

BSONObj withSecretsRedacted(const BSONObj& doc) {
    BSONObjBuilder b;
    BSONObjIterator it(doc);
    while (it.hasMore()) {
        const BSONElement e = it.next();
        const StringData name = e.fieldName();
        if (isSecretFieldName(name))
            b.append(name, kRedactedValueText);
        else if (e.type() == Object)
            b.append(name, withSecretsRedacted(e.embeddedObject()));
        else if (e.type() == Array)
            b.appendArray(name, withSecretsRedacted(e.embeddedObject()));
        else
            b.append(e);
    }
    return b.obj();
}

bool namesCredentialCollection(StringData ns, const BSONElement& first) {
    if (first.type() != String)
        return false;
    const StringData::size_type dot = ns.find('.');
    const std::string db = dot == StringData::npos || dot == 0 ? std::string("admin") : ns.substr(0, dot).toString();
    return isCredentialNamespace(db + "." + first.str());
}

}  // namespace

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

BSONObj documentForNamespace(StringData ns, const BSONObj& doc, bool command) {
    if (isCredentialNamespace(ns))
        return withValuesRedacted(doc, 0);
    if (!command && ns.find(".$cmd") == StringData::npos)
        return doc;
    if (namesCredentialCollection(ns, doc.firstElement()))
        return withValuesRedacted(doc, 1);
    return withSecretsRedacted(doc);
}

}  // namespace telvo
