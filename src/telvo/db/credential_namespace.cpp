#include "telvo/db/credential_namespace.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <boost/container/small_vector.hpp>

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

// The top-level fields a command hides beyond the credential fields, told
// by the command's name.
enum class OwnSecrets { kNone, kKeyAndNonce, kPayload };

OwnSecrets ownSecretsOf(StringData command) {
    if (isOneOf(command, {"authenticate", "copydb"}))
        return OwnSecrets::kKeyAndNonce;
    if (isOneOf(command, {"saslStart", "saslContinue"}))
        return OwnSecrets::kPayload;
    return OwnSecrets::kNone;
}

// Whether a field holds a secret: a credential field anywhere, and the
// command's own secrets at a command document's top level (a level below it
// has none of its own).
bool isSecretField(OwnSecrets secrets, StringData field) {
    if (isCredentialField(field))
        return true;
    switch (secrets) {
        case OwnSecrets::kKeyAndNonce:
            return field == "key" || field == "nonce";
        case OwnSecrets::kPayload:
            return field == "payload";
        case OwnSecrets::kNone:
            break;
    }
    return false;
}

// The commands whose own fields hide more than the credential fields.
bool hasSecretsOfItsOwn(StringData command) {
    return ownSecretsOf(command) != OwnSecrets::kNone;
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

// The database a command on ns runs on: "admin" when ns names none.
std::string commandDatabase(StringData ns) {
    const StringData::size_type dot = ns.find('.');
    return dot == StringData::npos || dot == 0 ? std::string("admin") : ns.substr(0, dot).toString();
}

// Whether a request wraps its command in "query" or "$query".
bool isWrappedCommand(const BSONObj& request) {
    const BSONElement first = request.firstElement();
    const StringData name = first.fieldNameSlice();
    return first.type() == Object && (name == "query" || name == "$query");
}

// The commands that manage users or roles.
constexpr std::array<std::string_view, 18> kUserAndRoleCommands = {
    "createUser",       "updateUser",          "dropUser",          "dropAllUsersFromDatabase",
    "grantRolesToUser", "revokeRolesFromUser", "usersInfo",         "createRole",
    "updateRole",       "dropRole",            "dropAllRolesFromDatabase", "grantPrivilegesToRole",
    "revokePrivilegesFromRole", "grantRolesToRole", "revokeRolesFromRole", "rolesInfo",
    "invalidateUserCache", "authSchemaUpgrade"};

static_assert(std::all_of(kUserAndRoleCommands.begin(), kUserAndRoleCommands.end(),
                          [](std::string_view name) { return name.size() < 32; }));

// Bit n is set when a user or role command's name has n bytes. Every request
// asks several times whether its command is one of them; a name of another
// length is turned away before any comparison.
constexpr std::uint32_t kUserAndRoleCommandLengths = [] {
    std::uint32_t lengths = 0;
    for (const std::string_view name : kUserAndRoleCommands)
        lengths |= std::uint32_t{1} << name.size();
    return lengths;
}();

bool isUserOrRoleCommand(StringData name) {
    const std::size_t size = name.size();
    if (size >= 32 || ((kUserAndRoleCommandLengths >> size) & 1) == 0)
        return false;
    const std::string_view wanted(name.rawData(), size);
    return std::find(kUserAndRoleCommands.begin(), kUserAndRoleCommands.end(), wanted) != kUserAndRoleCommands.end();
}

// Whether a value names a credential collection of db, or a credential
// namespace in full.
bool namesCredentialNamespace(StringData db, const BSONElement& value) {
    if (value.type() != String)
        return false;
    const std::string name = value.str();
    return isCredentialNamespace(db.toString() + "." + name) || isCredentialNamespace(name);
}

// Whether the command's name or first value says it acts on credentials.
bool firstFieldNamesCredentials(StringData db, const BSONObj& command) {
    const BSONElement first = command.firstElement();
    if (isUserOrRoleCommand(first.fieldNameSlice()))
        return true;
    if (first.type() == Object)
        return namesCredentialNamespace(db, first.embeddedObject().getField("ns"));
    return namesCredentialNamespace(db, first);
}

// Whether an operation or a precondition of applyOps acts on credentials.
bool isCredentialOperation(const BSONElement& entry) {
    if (entry.type() != Object)
        return false;
    const BSONObj operation = entry.embeddedObject();
    const BSONElement ns = operation.getField("ns");
    if (ns.type() != String)
        return false;
    const std::string opNs = ns.str();
    if (isCredentialNamespace(opNs))
        return true;
    const BSONElement carried = operation.getField("o");
    if (carried.type() != Object || opNs.find(".$cmd") == std::string::npos)
        return false;
    const BSONObj carriedCommand = carried.embeddedObject();
    return carriedCommand.firstElement().fieldNameSlice() == "applyOps" ||
        firstFieldNamesCredentials(commandDatabase(opNs), carriedCommand);
}

// A credential command as it may be shown: every value replaced but a
// first value naming the collection the command runs on, which tells what
// kind of request it was (the first value of a user or role command is a
// name of its own).
BSONObj credentialCommandShown(StringData db, const BSONObj& command) {
    const BSONElement first = command.firstElement();
    const bool namesItsCollection =
        !isUserOrRoleCommand(first.fieldNameSlice()) && namesCredentialNamespace(db, first);
    return withValuesRedacted(command, namesItsCollection ? 1 : 0);
}

bool anyCredentialOperation(const BSONElement& list) {
    if (list.type() != Array)
        return false;
    BSONObjIterator it(list.embeddedObject());
    while (it.hasMore())
        if (isCredentialOperation(it.next()))
            return true;
    return false;
}

// The nesting a command's walk holds without allocating: commands rarely
// nest deeper than their documents' sub-documents.
constexpr std::size_t kInlineRedactionLevels = 8;

// One document being copied: the elements still to copy and the builder of
// its copy (none when the walk only looks). A command document hides the
// secrets of its command (named by its first field) at its own level and,
// when that first field wraps the command in "query" or "$query", has every
// field of that name copied as a command document too; below that, every
// document hides its credential fields.
struct RedactionLevel {
    RedactionLevel(const BSONObj& doc, BSONObjBuilder* copy, bool command) : elements(doc), builder(copy) {
        if (!command)
            return;
        commandName = doc.firstElement().fieldNameSlice();
        wrapsCommand = isWrappedCommand(doc);
        // Told once for the level, not for each of its fields.
        secrets = ownSecretsOf(commandName);
    }

    BSONObjIterator elements;
    BSONObjBuilder* builder;
    StringData commandName;
    bool wrapsCommand = false;
    OwnSecrets secrets = OwnSecrets::kNone;
};

// Copies the command document into out with its secrets replaced; without
// out, only walks it as the copy would be made. Answers whether the copy
// differs from the command: a secret replaced, or a wrapped command that an
// array held made a document (the walk without out stops at the first).
// The open documents are kept on a stack of their own rather than the call
// stack: a request nests as deep as its size allows, and its command is
// redacted before anything has checked who sent it.
bool appendRedactedCommand(BSONObjBuilder* out, const BSONObj& command) {
    bool differs = false;
    // A command is redacted on every request: the levels of a shallow one
    // stay within the walk's own storage.
    boost::container::small_vector<RedactionLevel, kInlineRedactionLevels> levels;
    // The builders of the open sub-documents, innermost last; a deque keeps
    // each in place while deeper ones come and go. Made at the first
    // sub-document a copy opens.
    std::optional<std::deque<BSONObjBuilder>> subBuilders;
    levels.emplace_back(command, out, true);
    while (!levels.empty()) {
        RedactionLevel& level = levels.back();
        if (!level.elements.hasMore()) {
            levels.pop_back();
            if (out && !levels.empty()) {
                subBuilders->back().done();
                subBuilders->pop_back();
            }
            continue;
        }
        const BSONElement e = level.elements.next();
        const StringData field = e.fieldNameSlice();
        BSONObjBuilder* const copy = level.builder;
        const bool wrapped = level.wrapsCommand && field == level.commandName && e.isABSONObj();
        if (!wrapped && isSecretField(level.secrets, field)) {
            differs = true;
            if (!out)
                return true;
            copy->append(field, kRedactedValue);
        } else if (wrapped || e.isABSONObj()) {
            // A wrapped command becomes a document even when an array holds it.
            const bool asObject = wrapped || e.type() == Object;
            if (asObject && e.type() != Object) {
                differs = true;
                if (!out)
                    return true;
            }
            BSONObjBuilder* subCopy = nullptr;
            if (out) {
                if (!subBuilders)
                    subBuilders.emplace();
                subBuilders->emplace_back(asObject ? copy->subobjStart(field) : copy->subarrayStart(field));
                subCopy = &subBuilders->back();
            }
            levels.emplace_back(e.embeddedObject(), subCopy, wrapped);
        } else if (out) {
            copy->append(e);
        }
    }
    return differs;
}

// Whether a command without secrets of its own certainly hides nothing,
// told without a walk: it is not wrapped, and its bytes hold neither name a
// credential field starts with. A field of such a name holds those bytes,
// so the answer is never wrong; a value that holds them only sends the
// command to the walk.
bool certainlyHidesNothing(const BSONObj& command) {
    if (isWrappedCommand(command))
        return false;
    const std::string_view bytes(command.bytes(), static_cast<std::size_t>(command.objsize()));
    return bytes.find(std::string_view("pwd", sizeof("pwd"))) == std::string_view::npos &&
        bytes.find("credentials") == std::string_view::npos;
}

}  // namespace

BSONObj redactedCommandDocument(const BSONObj& command) {
    // Most commands hide nothing: their copy would be the same bytes, and a
    // look at the bytes, or else a walk that only looks, is far cheaper than
    // a walk that copies element by element. A command with secrets of its
    // own (authenticate's key, a sasl payload) nearly always carries one, so
    // it is copied without a look first, and handed back as it is when the
    // copy replaced nothing.
    if (hasSecretsOfItsOwn(command.firstElement().fieldNameSlice())) {
        BSONObjBuilder copy;
        return appendRedactedCommand(&copy, command) ? copy.obj() : command.getOwned();
    }
    if (certainlyHidesNothing(command) || !appendRedactedCommand(nullptr, command))
        return command.getOwned();
    return redactedCommandDocumentCopied(command);
}

BSONObj redactedCommandDocumentCopied(const BSONObj& command) {
    BSONObjBuilder b;
    appendRedactedCommand(&b, command);
    return b.obj();
}

BSONObj valuesRedacted(const BSONObj& doc) {
    return withValuesRedacted(doc, 0);
}

bool isCredentialCommand(StringData db, const BSONObj& command) {
    const BSONObj wrapped = isWrappedCommand(command) ? command.firstElement().embeddedObject() : command;
    if (firstFieldNamesCredentials(db, wrapped))
        return true;
    return wrapped.firstElement().fieldNameSlice() == "applyOps" &&
        (anyCredentialOperation(wrapped.firstElement()) || anyCredentialOperation(wrapped.getField("preCondition")));
}

BSONObj redactedCommandForDatabase(StringData db, const BSONObj& command) {
    if (!isCredentialCommand(db, command))
        return redactedCommandDocument(command);
    if (!isWrappedCommand(command))
        return credentialCommandShown(db, command);
    const BSONElement first = command.firstElement();
    BSONObjBuilder b;
    b.append(first.fieldNameSlice(), credentialCommandShown(db, first.embeddedObject()));
    BSONObjIterator it(command);
    it.next();
    while (it.hasMore())
        b.append(it.next().fieldNameSlice(), kRedactedValue);
    return b.obj();
}

BSONObj documentForNamespace(StringData ns, const BSONObj& doc, bool command) {
    if (isCredentialNamespace(ns) || (ns.empty() && !command))
        return withValuesRedacted(doc, 0);
    if (!command && ns.find(".$cmd") == StringData::npos)
        return doc;
    return redactedCommandForDatabase(commandDatabase(ns), doc);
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
