/*
 * Checks, with tables of cases and with generated commands, which namespaces count as holding
 * credentials and which values vanish from the documents and texts shown for them. The tables pair
 * an input with its exact expected form, while the generated tests hold redactedCommandDocument
 * against redactedCommandDocumentCopied byte for byte and so need no expected output of their own.
 * The generators start from fixed seeds, so a failing round comes back on the next run. They also
 * count outcomes, so a generator that drifted towards only harmless or only secret-bearing input
 * would fail the test rather than pass on nothing. The tests share no state, and the one on
 * extreme nesting runs in a child process.
 */
#include "telvo/db/credential_namespace.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "telvo/bson/bson_test_support.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/differential_cases.h"
#include "telvo/unittest/expect_in_child.h"

namespace telvo {
namespace {

// The false rows mark the edges of the match. The collection part must be exact, so
// "test.system.users2" and "test.xsystem.users" fail although they contain the name, and
// "system.users" fails because no database stands before it. Apart from system.users, the names
// count under admin only: "admin.system.roles" is true and "test.system.roles" is false.
TEST(CredentialNamespace, UsersEverywhereAndTheAuthCollectionsOfAdmin) {
    const struct {
        const char* ns;
        bool credential;
    } cases[] = {
        {"admin.system.users", true},        {"test.system.users", true},
        {"admin.system.new_users", true},    {"admin.system.backup_users", true},
        {"admin.system.roles", true},        {"admin.system.version", true},
        {"test.system.roles", false},        {"test.system.version", false},
        {"test.system.new_users", false},    {"test.system.users2", false},
        {"test.xsystem.users", false},       {"admin.users", false},
        {"config.system.indexes", false},    {"system.users", false},
        {"admin", false},                    {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isCredentialNamespace(c.ns), c.credential) << c.ns;
}

// The same document is passed three times, so the namespace alone decides between the marker and
// the document's own text.
TEST(CredentialNamespace, DocumentsOfCredentialNamespacesAreShownRedacted) {
    const BSONObj user = DOC("user" << "u" << "pwd" << "digest");
    EXPECT_EQ(documentTextForNamespace("test.system.users", user), "{ <redacted> }");
    EXPECT_EQ(documentTextForNamespace("admin.system.roles", user), "{ <redacted> }");
    EXPECT_EQ(documentTextForNamespace("test.c", user), user.toString());
}

// Which fields are blanked depends on the command's name as well as the field's. In the
// saslContinue row "payload" and "pwd" are blanked but "key" stays, because "key" is a secret of
// authenticate and copydb only. A blanked value becomes a string whatever it was: the number in
// {pwd: 1} and the whole document under "credentials" both turn into 'xxx'. A repeated field is
// blanked at each occurrence, and an empty command, which has no first field to name it, comes
// back empty.
TEST(CredentialNamespace, SecretsOfCommandDocumentsAreBlanked) {
    const struct {
        BSONObj command;
        BSONObj redacted;
    } cases[] = {
        {DOC("createUser" << "u" << "pwd" << "secret" << "roles" << 1),
         DOC("createUser" << "u" << "pwd" << "xxx" << "roles" << 1)},
        {DOC("updateUser" << "u" << "pwd" << "a" << "pwd" << "b"),
         DOC("updateUser" << "u" << "pwd" << "xxx" << "pwd" << "xxx")},
        {DOC("authenticate" << 1 << "nonce" << "n" << "user" << "u" << "key" << "k"),
         DOC("authenticate" << 1 << "nonce" << "xxx" << "user" << "u" << "key" << "xxx")},
        {DOC("copydb" << 1 << "fromdb" << "a" << "nonce" << "n" << "key" << "k"),
         DOC("copydb" << 1 << "fromdb" << "a" << "nonce" << "xxx" << "key" << "xxx")},
        {DOC("saslStart" << 1 << "payload" << "p"), DOC("saslStart" << 1 << "payload" << "xxx")},
        {DOC("saslContinue" << 1 << "payload" << "p" << "key" << "k" << "pwd" << "p"),
         DOC("saslContinue" << 1 << "payload" << "xxx" << "key" << "k" << "pwd" << "xxx")},
        {DOC("copydb" << 1 << "payload" << "p" << "pwd" << "p"),
         DOC("copydb" << 1 << "payload" << "p" << "pwd" << "xxx")},
        // A password at any depth, in sub-documents and arrays.
        {DOC("insert" << "c" << "doc" << DOC("pwd" << "p")), DOC("insert" << "c" << "doc" << DOC("pwd" << "xxx"))},
        {fromjson("{applyOps: [{op: 'i', ns: 'admin.system.users', o: {user: 'u', pwd: 'digest', a: [{pwd: 1}]}}]}"),
         fromjson("{applyOps: [{op: 'i', ns: 'admin.system.users', o: {user: 'u', pwd: 'xxx', a: [{pwd: 'xxx'}]}}]}")},
        {fromjson("{createUser: 'u', pwd: 'p', roles: [{role: 'r', db: 'd'}]}"),
         fromjson("{createUser: 'u', pwd: 'xxx', roles: [{role: 'r', db: 'd'}]}")},
        // The credentials of user documents, and paths into them, wherever a
        // user or role command carries them.
        {fromjson("{createUser: 'u', credentials: {'TELVODB-CR': 'd'}, roles: []}"),
         fromjson("{createUser: 'u', credentials: 'xxx', roles: []}")},
        {fromjson("{updateUser: 'u', customData: {credentials: {a: 1}, x: [{'credentials.TELVODB-CR': 'd'}]}}"),
         fromjson("{updateUser: 'u', customData: {credentials: 'xxx', x: [{'credentials.TELVODB-CR': 'xxx'}]}}")},
        {fromjson("{grantRolesToUser: 'u', roles: [{role: 'r', db: 'd', pwd: 'p'}]}"),
         fromjson("{grantRolesToUser: 'u', roles: [{role: 'r', db: 'd', pwd: 'xxx'}]}")},
        {fromjson("{createRole: 'r', privileges: [], roles: [], credentials: 'c'}"),
         fromjson("{createRole: 'r', privileges: [], roles: [], credentials: 'xxx'}")},
        {fromjson("{usersInfo: 1, showCredentials: true}"), fromjson("{usersInfo: 1, showCredentials: true}")},
        {fromjson("{update: 'system.users', updates: [{u: {$set: {'credentials.TELVODB-CR': 'd'}}}]}"),
         fromjson("{update: 'system.users', updates: [{u: {$set: {'credentials.TELVODB-CR': 'xxx'}}}]}")},
        // The keys of other commands, and nested keys, are no secrets.
        {DOC("distinct" << "c" << "key" << "a"), DOC("distinct" << "c" << "key" << "a")},
        {DOC("authenticate" << 1 << "sub" << DOC("key" << "k")), DOC("authenticate" << 1 << "sub" << DOC("key" << "k"))},
        {DOC("saslStart" << 1 << "sub" << DOC("payload" << "p" << "pwd" << "p")),
         DOC("saslStart" << 1 << "sub" << DOC("payload" << "p" << "pwd" << "xxx"))},
        // Only the commands' whole names have secrets of their own.
        {DOC("authenticat" << 1 << "key" << "k" << "nonce" << "n"), DOC("authenticat" << 1 << "key" << "k" << "nonce" << "n")},
        {DOC("saslStarts" << 1 << "payload" << "p"), DOC("saslStarts" << 1 << "payload" << "p")},
        // A command wrapped in "query" or "$query" keeps its secrets too.
        {fromjson("{query: {authenticate: 1, nonce: 'n', key: 'k'}, $readPreference: {mode: 'p'}}"),
         fromjson("{query: {authenticate: 1, nonce: 'xxx', key: 'xxx'}, $readPreference: {mode: 'p'}}")},
        {fromjson("{$query: {copydb: 1, key: 'k'}}"), fromjson("{$query: {copydb: 1, key: 'xxx'}}")},
        // A second field of the wrapper's name that holds no document is an
        // ordinary field.
        {DOC("query" << DOC("copydb" << 1 << "key" << "k") << "query" << 5 << "pwd" << "p"),
         DOC("query" << DOC("copydb" << 1 << "key" << "xxx") << "query" << 5 << "pwd" << "xxx")},
        {BSONObj(), BSONObj()},
    };
    // The text form carries names, order and values, so a field that was moved or dropped fails
    // here just as a secret left visible does.
    for (const auto& c : cases)
        EXPECT_EQ(redactedCommandDocument(c.command).toString(), c.redacted.toString()) << c.command.toString();
}

// A command nests as deep as its size allows and is redacted before anything
// has checked who sent it, so no nesting may exhaust the call stack; a
// failure shows as a crashed child.
// A random value of a command document: scalars, and documents and arrays
// whose field names are drawn from a list that holds the secret names.
void appendGeneratedValue(BSONObjBuilder& b, StringData name, std::mt19937& random, int depth) {
    // Depth bounds the recursion: callers start at 1, and at depth 4 the modulus drops from 4 to
    // 2, which leaves only the two scalar cases. A command therefore holds at most three
    // containers inside one another below its top level.
    switch (depth > 3 ? random() % 2 : random() % 4) {
        case 0:
            b.append(name, static_cast<int>(random() % 100));
            break;
        case 1:
            b.append(name, "v" + std::to_string(random() % 10));
            break;
        case 2: {
            // The secret names are mixed with names that are secret only at the top level of
            // certain commands ("key", "nonce", "payload") and with the wrapper names. Finding
            // those nested checks that they are left alone there.
            static const char* const names[] = {"a", "b", "pwd", "credentials", "credentials.x", "key", "nonce",
                                                "payload", "query", "$query", "q", "u"};
            // The nested builder writes into the place opened in b, so it has to be closed with
            // done() before b receives its next field.
            BSONObjBuilder sub(b.subobjStart(name));
            // Between none and three fields, so empty documents occur. Names are drawn
            // independently, so one document may hold the same name twice.
            const int fields = static_cast<int>(random() % 4);
            for (int i = 0; i < fields; ++i) {
                // Most names harmless, so that many documents hide nothing.
                const char* field = random() % 5 ? names[random() % 2] : names[random() % 12];
                appendGeneratedValue(sub, field, random, depth + 1);
            }
            sub.done();
            break;
        }
        default: {
            BSONObjBuilder sub(b.subarrayStart(name));
            const int items = static_cast<int>(random() % 3);
            // BSON stores an array as a document whose field names are the decimal indexes, hence
            // "0" and "1" as names here.
            for (int i = 0; i < items; ++i)
                appendGeneratedValue(sub, std::to_string(i), random, depth + 1);
            sub.done();
            break;
        }
    }
}

// The commands here vary in shape: values may be numbers, strings, documents or arrays, and a
// secret may lie at the top or several levels down.
TEST(CredentialNamespace, GeneratedCommandsRedactAsTheirCopyElementByElement) {
    std::mt19937 random(20261217);
    // "query" and "$query" stand among the command names so that some rounds wrap a command. Their
    // value is generated like the others, so it can also be a scalar, in which case the field
    // wraps nothing.
    const char* const commands[] = {"insert", "update", "authenticate", "copydb", "saslStart", "query", "$query",
                                    "createUser"};
    // "query" and "$query" appear again as later fields, where they must not be taken for the
    // wrapper, since only the first field can be one.
    const char* const topFields[] = {"documents", "updates", "query", "$query", "pwd", "key", "nonce", "payload",
                                     "credentials", "ordered"};
    int unchanged = 0;
    for (int round = 0; round < 3000; ++round) {
        BSONObjBuilder b;
        // This field has to be appended before the others, because the first field is what names
        // the command.
        appendGeneratedValue(b, commands[random() % 8], random, 1);
        const int fields = static_cast<int>(random() % 4);
        for (int i = 0; i < fields; ++i)
            appendGeneratedValue(b, topFields[random() % 10], random, 1);
        const BSONObj command = b.obj();
        const BSONObj fast = redactedCommandDocument(command);
        const BSONObj plain = redactedCommandDocumentCopied(command);
        // Comparing bytes is stricter than comparing text, as it also covers the types of the
        // values. The first difference ends the test, with the command and both results in the
        // message.
        ASSERT_TRUE(fast.binaryEqual(plain)) << command.toString() << " gave " << fast.toString() << " not "
                                             << plain.toString();
        // Adds one when nothing was hidden. The generated strings are "v0" to "v9" and never
        // "xxx", so replacing a value is certain to change the bytes and cannot be mistaken for an
        // untouched command.
        unchanged += fast.binaryEqual(command);
    }
    // Both kinds of command are met.
    EXPECT_GT(unchanged, 300);
    // Together the two bounds ask for more than a tenth of the 3000 rounds on either side: over
    // 300 commands left unchanged and over 300 altered.
    EXPECT_LT(unchanged, 2700);
}

// A command whose bytes hold a secret name only in a value, or in a longer
// name, hides nothing; one that holds it as a name hides it. Documents of
// both kinds, and some of the commands with secrets of their own, redact
// as their copy does.
TEST(CredentialNamespace, GeneratedNamesAndValuesNearTheSecretNamesRedactAsTheirCopy) {
    std::mt19937 random(20261219);
    const char* const commands[] = {"insert", "update", "find", "authenticate", "saslContinue", "query"};
    // Each secret name is surrounded by near misses: a shortened form, and forms with a byte added
    // before or after. A search for the bytes of "pwd" would also hit "pwdx" and "xpwd", which
    // hide nothing.
    const char* const names[] = {"a", "pw", "pwdx", "xpwd", "credential", "credentialsx", "xcredentials",
                                 "pwd", "credentials", "credentials.y", "payload", "key"};
    // These serve as values and, further down, as field names, so the same bytes occur in both
    // roles. The empty string gives an empty value or an empty field name.
    const char* const texts[] = {"pwd", "credentials", "credentials.y", "a", ""};
    const int rounds = unittest::differentialCases(2000);
    int hidden = 0;
    for (int round = 0; round < rounds; ++round) {
        BSONObjBuilder b;
        // The first value is a string in this test, so a command that starts with "query" is not a
        // wrapper here but an ordinary command of that name.
        b.append(commands[random() % 6], texts[random() % 5]);
        const int fields = static_cast<int>(random() % 4);
        for (int i = 0; i < fields; ++i) {
            const char* name = names[random() % 12];
            // About half of the fields are plain strings; the others become a small document,
            // which puts the names one level down.
            if (random() % 2) {
                b.append(name, texts[random() % 5]);
                continue;
            }
            BSONObjBuilder sub(b.subobjStart(name));
            // Name and value are drawn separately, so {pwdx: "pwd"} and {pwd: "a"} both arise;
            // only the second has something to hide. When the enclosing field is itself
            // "credentials" or "credentials.y", the whole sub-document is replaced, whatever it
            // holds.
            sub.append(names[random() % 12], texts[random() % 5]);
            sub.append(texts[random() % 5], static_cast<int>(random() % 10));
            sub.done();
        }
        const BSONObj command = b.obj();
        const BSONObj fast = redactedCommandDocument(command);
        const BSONObj plain = redactedCommandDocumentCopied(command);
        ASSERT_TRUE(fast.binaryEqual(plain)) << command.toString() << " gave " << fast.toString() << " not "
                                             << plain.toString();
        // Counts the altered commands, the reverse of the count in the previous test. No text in
        // the lists equals "xxx", so a hidden value shows up as a difference.
        hidden += !fast.binaryEqual(command);
    }
    // Both kinds of command are met.
    EXPECT_GT(hidden, rounds / 10);
    // The bounds follow rounds because differentialCases decides how many are run. With 2000
    // rounds, hidden must lie between 201 and 1799.
    EXPECT_LT(hidden, rounds - rounds / 10);
}

TEST(CredentialNamespace, DeeplyNestedCommandsAreRedactedWhole) {
    // A stack overflow kills the process and cannot be caught as a failed expectation, so the work
    // is done in a child and the other tests still run.
    unittest::expectInChild([] {
        const int depth = 100000;
        // Type byte 0x03 marks an embedded document in BSON, so this is a chain of 100000
        // documents, each held in the field "a" of the one around it. The bytes are made directly,
        // without a builder per level.
        const std::string deep = bson_test::nestedDocument(
            depth, '\x03', "a", bson_test::elementBytes(DOC("pwd" << "p" << "n" << 1)));
        BSONObjBuilder command;
        command.append("ping", 1);
        // BSONObj receives only a pointer here; the size comes from the length that begins a BSON
        // document. The chain sits under "x" behind the harmless command "ping", so only the rule
        // for "pwd" at any depth applies.
        command.append("x", BSONObj(deep.data()));
        const BSONObj redacted = redactedCommandDocument(command.obj());
        int levels = 0;
        const BSONObj innermost = bson_test::innermostDocument(redacted.getField("x").embeddedObject(), &levels);
        // The count shows that no level was cut off or merged on the way. The innermost document
        // then shows that redaction reached the bottom: "pwd" is blanked there and its neighbour
        // "n" kept.
        EXPECT_EQ(depth, levels);
        EXPECT_EQ(DOC("pwd" << "xxx" << "n" << 1).toString(), innermost.toString());

        // Each level wraps the next command in "query"; the innermost
        // command hides its key.
        const std::string wrapped = bson_test::nestedDocument(
            depth, '\x03', "query", bson_test::elementBytes(DOC("copydb" << 1 << "key" << "k")));
        // "key" is a secret only at the top level of copydb, so it is blanked only if each "query"
        // on the way down is treated as a wrapper. Taken as an ordinary nested field it would stay
        // visible. levels is used again, and the expected value is once more depth, so the helper
        // has to set it and not add to it.
        const BSONObj unwrapped = bson_test::innermostDocument(redactedCommandDocument(BSONObj(wrapped.data())), &levels);
        EXPECT_EQ(depth, levels);
        EXPECT_EQ(DOC("copydb" << 1 << "key" << "xxx").toString(), unwrapped.toString());
    });
}

// The order in which the rules apply matters as much as the rules. A credential namespace wins
// over the command flag, as the "admin.system.roles" row shows. A user or role command loses even
// harmless values such as its roles, whereas authenticate keeps "user" and loses only "key". A
// first value survives on a credential command only where it names the collection: "system.users"
// stays in count, but the document given to group is replaced whole.
TEST(CredentialNamespace, ListedDocumentsHideSecretsOfCommandsAndCredentials) {
    const struct {
        // The database part decides what a short collection name means. {count: "system.roles"} is
        // a credential command with an empty namespace, which is judged as admin, but an ordinary
        // one on "test.$cmd", where its query stays readable.
        const char* ns;
        // False does not make the document a query: the "test.$cmd.sys.inprog" row passes false
        // and is still treated as a command because of its namespace. With an empty namespace the
        // flag alone decides.
        bool command;
        const char* doc;
        const char* listed;
    } cases[] = {
        // Credential namespaces: every value, names kept.
        {"test.system.users", false, "{user: \"u\", pwd: \"d\"}", "{user: \"xxx\", pwd: \"xxx\"}"},
        {"admin.system.roles", true, "{role: \"r\"}", "{role: \"xxx\"}"},
        // Commands, known as such or by their namespace: their secrets.
        {"test.$cmd.sys.inprog", false, "{authenticate: 1, user: \"u\", key: \"k\"}",
         "{authenticate: 1, user: \"u\", key: \"xxx\"}"},
        {"", true, "{saslContinue: 1, payload: \"p\"}", "{saslContinue: 1, payload: \"xxx\"}"},
        {"test.$cmd", true, "{applyOps: [{op: \"i\", ns: \"test.c\", o: {a: 1, pwd: \"p\"}}]}",
         "{applyOps: [{op: \"i\", ns: \"test.c\", o: {a: 1, pwd: \"xxx\"}}]}"},
        // User and role commands: every value, their names too.
        {"admin.$cmd", false, "{createUser: \"u\", pwd: \"p\", roles: []}",
         "{createUser: \"xxx\", pwd: \"xxx\", roles: \"xxx\"}"},
        {"test.$cmd", true, "{createUser: \"u\", credentials: {x: \"d\"}, roles: []}",
         "{createUser: \"xxx\", credentials: \"xxx\", roles: \"xxx\"}"},
        {"test.$cmd", true, "{usersInfo: {user: \"u\", db: \"test\"}}", "{usersInfo: \"xxx\"}"},
        {"admin.$cmd", true, "{grantRolesToUser: \"u\", roles: [\"r\"]}",
         "{grantRolesToUser: \"xxx\", roles: \"xxx\"}"},
        // applyOps with an operation or precondition on credentials, or a
        // command operation on them: every value.
        {"admin.$cmd", true,
         "{applyOps: [{op: \"i\", ns: \"test.c\", o: {a: 1}}, {op: \"u\", ns: \"admin.system.users\", "
         "o2: {_id: \"admin.u\"}, o: {$set: {x: 1}}}]}",
         "{applyOps: \"xxx\"}"},
        {"admin.$cmd", true,
         "{applyOps: [{op: \"i\", ns: \"test.c\", o: {a: 1}}], preCondition: [{ns: \"admin.system.users\", "
         "q: {user: \"u\"}, res: {db: \"admin\"}}]}",
         "{applyOps: \"xxx\", preCondition: \"xxx\"}"},
        {"admin.$cmd", true, "{applyOps: [{op: \"c\", ns: \"admin.$cmd\", o: {drop: \"system.roles\"}}]}",
         "{applyOps: \"xxx\"}"},
        {"admin.$cmd", true, "{applyOps: [{op: \"c\", ns: \"test.$cmd\", o: {applyOps: []}}]}",
         "{applyOps: \"xxx\"}"},
        // A wrapped command on credentials, and the wrapper's own values.
        {"admin.$cmd", true,
         "{query: {count: \"system.users\", query: {user: \"u\"}}, $readPreference: {mode: \"primary\"}}",
         "{query: {count: \"system.users\", query: \"xxx\"}, $readPreference: \"xxx\"}"},
        {"admin.$cmd", true, "{$query: {createUser: \"u\", pwd: \"p\"}}",
         "{$query: {createUser: \"xxx\", pwd: \"xxx\"}}"},
        // A credential namespace named in full, or by group's "ns".
        {"admin.$cmd", true, "{renameCollection: \"admin.system.users\", to: \"admin.u\"}",
         "{renameCollection: \"admin.system.users\", to: \"xxx\"}"},
        {"test.$cmd", true, "{group: {ns: \"system.users\", key: {user: 1}, cond: {user: \"u\"}}}",
         "{group: \"xxx\"}"},
        // Commands on a credential collection: all but the first value.
        {"admin.$cmd", false, "{count: \"system.roles\", query: {role: \"r\"}}",
         "{count: \"system.roles\", query: \"xxx\"}"},
        {"test.$cmd", true, "{count: \"system.users\", query: {x: 1}}", "{count: \"system.users\", query: \"xxx\"}"},
        {"", true, "{count: \"system.roles\", query: {x: 1}}", "{count: \"system.roles\", query: \"xxx\"}"},
        {"test.$cmd", true, "{count: \"system.roles\", query: {x: 1}}", "{count: \"system.roles\", query: {x: 1}}"},
        // A query recorded without its namespace: every value.
        {"", false, "{\"credentials.MONGODB-CR\": \"digest\"}", "{\"credentials.MONGODB-CR\": \"xxx\"}"},
        // Other queries as they are.
        {"test.c", false, "{pwd: \"p\", key: 1}", "{pwd: \"p\", key: 1}"},
        {"test.c", false, "{}", "{}"},
    };
    for (const auto& c : cases) {
        // Both the input and the expected form go through fromjson and are compared as printed, so
        // spacing and quoting in the table make no difference.
        const BSONObj listed = documentForNamespace(c.ns, fromjson(c.doc), c.command);
        EXPECT_EQ(listed.toString(), fromjson(c.listed).toString()) << c.ns << " " << c.doc;
    }
}

// A command is a user or role command by its whole name alone: the names
// themselves, and names near them (a byte changed, dropped or added, a
// prefix, another command of the same length) or made at random, against
// the list of those commands.
TEST(CredentialNamespace, UserAndRoleCommandsAreKnownByTheirWholeName) {
    // The expectation for each name comes from this set alone, so a command that joins or leaves
    // the family has to be changed here too, along with the bound of 18 at the end.
    const std::set<std::string> userAndRoleCommands = {
        "createUser",       "updateUser",          "dropUser",          "dropAllUsersFromDatabase",
        "grantRolesToUser", "revokeRolesFromUser", "usersInfo",         "createRole",
        "updateRole",       "dropRole",            "dropAllRolesFromDatabase", "grantPrivilegesToRole",
        "revokePrivilegesFromRole", "grantRolesToRole", "revokeRolesFromRole", "rolesInfo",
        "invalidateUserCache", "authSchemaUpgrade"};
    // Names that must not match. "userInfo" is "usersInfo" less one letter, and "authenticate"
    // carries a secret without being a user or role command.
    std::vector<std::string> names = {"getnonce", "authenticate", "ping", "drop", "dropDatabase", "find",
                                      "isMaster", "userInfo", "createIndexes", "renameCollection"};
    for (const std::string& command : userAndRoleCommands) {
        names.push_back(command);
        names.push_back(command + "s");
        names.push_back("x" + command);
        for (std::size_t i = 0; i < command.size(); ++i) {
            // The prefix is empty when i is 0, so the empty name is tried as well. The next line
            // leaves out byte i; at the last byte substr(i + 1) starts exactly at the end, which
            // is allowed and yields an empty string.
            names.push_back(command.substr(0, i));
            names.push_back(command.substr(0, i) + command.substr(i + 1));
            std::string changed = command;
            // Flipping this bit switches the case of an ASCII letter, so "createUser" gives
            // "createuser" when i is 6. A match that ignored case would fail here.
            changed[i] = static_cast<char>(changed[i] ^ 0x20);
            names.push_back(changed);
        }
    }
    std::mt19937 random(20261231);
    const int generated = unittest::differentialCases(3000);
    for (int round = 0; round < generated; ++round) {
        // Lengths run from 0 to 33, well past the longest listed command at 24 letters. The 'a'
        // filler is overwritten by the loop below with letters that occur in those commands.
        std::string name(random() % 34, 'a');
        for (char& c : name)
            c = "aeiloprsRUDAIbdcfgntuv"[random() % 22];
        names.push_back(name);
    }
    int known = 0;
    for (const std::string& name : names) {
        // Looked up for each name and not fixed when the name was made, so a duplicate, or a
        // variation that happens to be a real command, is still judged correctly.
        const bool expected = userAndRoleCommands.count(name) != 0;
        // The value 1 names no collection and is no document, so nothing but the field name can
        // make this a credential command.
        const BSONObj command = BSONObjBuilder().append(name, 1).obj();
        ASSERT_EQ(expected, isCredentialCommand("test", command)) << name;
        known += expected;
    }
    // Each listed command was pushed unchanged once, so at least 18 names must have been expected
    // to match; variations and random names can only add to that.
    EXPECT_GE(known, 18);
}

// Replacement works on outermost spans, so the nested {$mod: {<field>: ...}} yields one marker and
// the text between spans stays. The second row needs quotes to be followed: the brace in "a}b"
// does not close the span, nor does the one after the escaped quote in the second document.
// Stopping at either would leave part of the document visible. The cut-off text has no closing
// brace, and everything from its opening brace on is replaced.
TEST(CredentialNamespace, ErrorsAboutCredentialNamespacesQuoteNoDocument) {
    const struct {
        const char* ns;
        const char* text;
        const char* shown;
    } cases[] = {
        {"admin.system.users",
         "Modifiers operate on fields but we found a String instead. For example: {$mod: {<field>: ...}} not "
         "{$set: \"secret\"}",
         "Modifiers operate on fields but we found a String instead. For example: { <redacted> } not "
         "{ <redacted> }"},
        {"test.system.users", "bad {pwd: \"a}b\", x: {y: 1}} and {z: \"q\\\"}\"} end",
         "bad { <redacted> } and { <redacted> } end"},
        {"admin.system.roles", "cut short {role: \"r", "cut short { <redacted> }"},
        {"admin.system.version", "no document here", "no document here"},
        {"test.c", "not {$set: \"secret\"}", "not {$set: \"secret\"}"},
        {"", "not {$set: \"secret\"}", "not {$set: \"secret\"}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(errorTextForNamespace(c.ns, c.text), c.shown) << c.ns << " " << c.text;
}

}  // namespace
}  // namespace telvo
