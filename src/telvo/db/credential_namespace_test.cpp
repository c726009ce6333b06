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

}  // namespace
}  // namespace telvo
