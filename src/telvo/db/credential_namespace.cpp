#include "telvo/db/credential_namespace.h"

#include <initializer_list>
#include <string>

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

// Whether a field holds a credential wherever a command document carries
// it: a password, the credentials of a user document, or a dotted path into
// them (an update of a stored credential).
bool isCredentialField(StringData field) {
    return field == "pwd" || field == "credentials" || field.startsWith("credentials.");
}

// Whether the top-level field of the named command holds a secret.
bool isSecretField(StringData command, StringData field) {
    if (isCredentialField(field))
        return true;
    if (isOneOf(command, {"authenticate", "copydb"}))
        return isOneOf(field, {"key", "nonce"});
    if (isOneOf(command, {"saslStart", "saslContinue"}))
        return field == "payload";
    return false;
}

// doc with the values of its elements from the index keepFirst on replaced.
BSONObj withValuesRedacted(const BSONObj& doc, int keepFirst) {
    BSONObjBuilder b;
    BSONObjIterator it(doc);
    for (int i = 0; it.hasMore(); ++i) {
        const BSONElement e = it.next();
        if (i < keepFirst)
            b.append(e);
        else
            b.append(e.fieldNameSlice(), kRedactedValue);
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

// Appends e, every credential field in it at any depth replaced; arrays
// stay arrays.
void appendWithPasswordsRedacted(BSONObjBuilder& b, const BSONElement& e) {
    if (isCredentialField(e.fieldNameSlice())) {
        b.append(e.fieldNameSlice(), kRedactedValue);
        return;
    }
    if (e.type() != Object && e.type() != Array) {
        b.append(e);
        return;
    }
    BSONObjBuilder sub(e.type() == Object ? b.subobjStart(e.fieldNameSlice()) : b.subarrayStart(e.fieldNameSlice()));
    BSONObjIterator it(e.embeddedObject());
    while (it.hasMore())
        appendWithPasswordsRedacted(sub, it.next());
    sub.done();
}

}  // namespace

BSONObj redactedCommandDocument(const BSONObj& command) {
    const BSONElement first = command.firstElement();
    const StringData name = first.fieldNameSlice();
    // A request that wraps its command in "query" or "$query" hides the
    // secrets of the command it wraps.
    const bool wrapped = first.type() == Object && (name == "query" || name == "$query");
    BSONObjBuilder b;
    BSONObjIterator it(command);
    while (it.hasMore()) {
        const BSONElement e = it.next();
        if (wrapped && e.fieldNameSlice() == name)
            b.append(name, redactedCommandDocument(e.embeddedObject()));
        else if (isSecretField(name, e.fieldNameSlice()))
            b.append(e.fieldNameSlice(), kRedactedValue);
        else
            appendWithPasswordsRedacted(b, e);
    }
    return b.obj();
}

BSONObj documentForNamespace(StringData ns, const BSONObj& doc, bool command) {
    if (isCredentialNamespace(ns) || (ns.empty() && !command))
        return withValuesRedacted(doc, 0);
    if (!command && ns.find(".$cmd") == StringData::npos)
        return doc;
    if (namesCredentialCollection(ns, doc.firstElement()))
        return withValuesRedacted(doc, 1);
    return redactedCommandDocument(doc);
}

std::string errorTextForNamespace(StringData ns, StringData text) {
    if (!isCredentialNamespace(ns))
        return text.toString();
    std::string shown;
    int depth = 0;
    bool inString = false;
    for (StringData::size_type i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (depth == 0) {
            if (c == '{') {
                depth = 1;
                shown += kRedactedDocumentText.toString();
            } else {
                shown += c;
            }
            continue;
        }
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}') {
            --depth;
        }
    }
    return shown;
}

}  // namespace telvo
