#include "telvo/db/credential_namespace.h"

#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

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

// One document being copied: the elements still to copy and the builder of
// its copy. A command document hides the secrets of its command (named by
// its first field) at its own level and, when that first field wraps the
// command in "query" or "$query", has every field of that name copied as a
// command document too; below that, every document hides its credential
// fields.
struct RedactionLevel {
    RedactionLevel(const BSONObj& doc, BSONObjBuilder* copy, bool command) : elements(doc), builder(copy) {
        if (!command)
            return;
        isCommand = true;
        const BSONElement first = doc.firstElement();
        commandName = first.fieldNameSlice();
        wrapsCommand = first.type() == Object && (commandName == "query" || commandName == "$query");
    }

    BSONObjIterator elements;
    BSONObjBuilder* builder;
    bool isCommand = false;
    StringData commandName;
    bool wrapsCommand = false;
};

// Copies the command document into out with its secrets replaced. The open
// documents are kept on a stack of their own rather than the call stack: a
// request nests as deep as its size allows, and its command is redacted
// before anything has checked who sent it.
void appendRedactedCommand(BSONObjBuilder& out, const BSONObj& command) {
    std::vector<RedactionLevel> levels;
    // The builders of the open sub-documents, innermost last; a deque keeps
    // each in place while deeper ones come and go.
    std::deque<BSONObjBuilder> subBuilders;
    levels.emplace_back(command, &out, true);
    while (!levels.empty()) {
        RedactionLevel& level = levels.back();
        if (!level.elements.hasMore()) {
            levels.pop_back();
            if (!levels.empty()) {
                subBuilders.back().done();
                subBuilders.pop_back();
            }
            continue;
        }
        const BSONElement e = level.elements.next();
        const StringData field = e.fieldNameSlice();
        BSONObjBuilder& copy = *level.builder;
        const bool wrapped = level.wrapsCommand && field == level.commandName && e.isABSONObj();
        if (!wrapped && (level.isCommand ? isSecretField(level.commandName, field) : isCredentialField(field))) {
            copy.append(field, kRedactedValue);
        } else if (wrapped || e.isABSONObj()) {
            // A wrapped command becomes a document even when an array holds it.
            subBuilders.emplace_back(wrapped || e.type() == Object ? copy.subobjStart(field) : copy.subarrayStart(field));
            levels.emplace_back(e.embeddedObject(), &subBuilders.back(), wrapped);
        } else {
            copy.append(e);
        }
    }
}

}  // namespace

BSONObj redactedCommandDocument(const BSONObj& command) {
    BSONObjBuilder b;
    appendRedactedCommand(b, command);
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
