#include "telvo/db/credential_namespace.h"

#include <gtest/gtest.h>

#include "telvo/bson/json.h"
#include "telvo/unittest/bson_doc.h"

namespace telvo {
namespace {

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

TEST(CredentialNamespace, DocumentsOfCredentialNamespacesAreShownRedacted) {
    const BSONObj user = DOC("user" << "u" << "pwd" << "digest");
    EXPECT_EQ(documentTextForNamespace("test.system.users", user), "{ <redacted> }");
    EXPECT_EQ(documentTextForNamespace("admin.system.roles", user), "{ <redacted> }");
    EXPECT_EQ(documentTextForNamespace("test.c", user), user.toString());
}

TEST(CredentialNamespace, ListedDocumentsHideSecretsOfCommandsAndCredentials) {
    const struct {
        const char* ns;
        bool command;
        const char* doc;
        const char* listed;
    } cases[] = {
        // Credential namespaces: every value, names kept.
        {"test.system.users", false, "{user: \"u\", pwd: \"d\"}", "{user: \"<redacted>\", pwd: \"<redacted>\"}"},
        {"admin.system.roles", true, "{role: \"r\"}", "{role: \"<redacted>\"}"},
        // Commands: the secret fields at any depth.
        {"admin.$cmd", false, "{createUser: \"u\", pwd: \"p\", digestPassword: false}",
         "{createUser: \"u\", pwd: \"<redacted>\", digestPassword: \"<redacted>\"}"},
        {"test.$cmd.sys.inprog", false, "{authenticate: 1, user: \"u\", nonce: \"n\", key: \"k\"}",
         "{authenticate: 1, user: \"u\", nonce: \"n\", key: \"<redacted>\"}"},
        {"todb.c", true, "{applyOps: [{o: {user: \"u\", pwd: \"p\"}}, {credentials: {a: \"h\"}}]}",
         "{applyOps: [{o: {user: \"u\", pwd: \"<redacted>\"}}, {credentials: \"<redacted>\"}]}"},
        {"", true, "{saslContinue: 1, payload: \"p\"}", "{saslContinue: 1, payload: \"<redacted>\"}"},
        // Commands on a credential collection: all but the first value.
        {"admin.$cmd", false, "{count: \"system.roles\", query: {role: \"r\"}}",
         "{count: \"system.roles\", query: \"<redacted>\"}"},
        {"test.$cmd", true, "{count: \"system.users\", query: {x: 1}}", "{count: \"system.users\", query: \"<redacted>\"}"},
        {"", true, "{count: \"system.roles\", query: {x: 1}}", "{count: \"system.roles\", query: \"<redacted>\"}"},
        {"test.$cmd", true, "{count: \"system.roles\", query: {x: 1}}", "{count: \"system.roles\", query: {x: 1}}"},
        // Other queries as they are.
        {"test.c", false, "{pwd: \"p\", key: 1}", "{pwd: \"p\", key: 1}"},
        {"test.c", false, "{}", "{}"},
    };
    for (const auto& c : cases) {
        const BSONObj listed = documentForNamespace(c.ns, fromjson(c.doc), c.command);
        EXPECT_EQ(listed.toString(), fromjson(c.listed).toString()) << c.ns << " " << c.doc;
    }
}

}  // namespace
}  // namespace telvo
