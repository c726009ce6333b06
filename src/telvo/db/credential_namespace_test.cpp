#include "telvo/db/credential_namespace.h"

#include <gtest/gtest.h>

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
        // Nested fields and the keys of other commands are no secrets.
        {DOC("distinct" << "c" << "key" << "a"), DOC("distinct" << "c" << "key" << "a")},
        {DOC("insert" << "c" << "doc" << DOC("pwd" << "p")), DOC("insert" << "c" << "doc" << DOC("pwd" << "p"))},
        {BSONObj(), BSONObj()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(redactedCommandDocument(c.command).toString(), c.redacted.toString()) << c.command.toString();
}

}  // namespace
}  // namespace telvo
