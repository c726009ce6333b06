/*
 * Checks that auditParseImpersonatedUsers, given a command whose impersonatedUsers field is
 * filled, still leaves the name vector empty and the presence flag false.
 */
#include "telvo/db/auth/audit.h"

#include <gtest/gtest.h>

#include "telvo/bson/json.h"

namespace telvo {
namespace audit_test {

TEST(AuditTest, ImpersonationIsNeverReported) {
    std::vector<UserName> names;
    bool present = false;
    auditParseImpersonatedUsers(fromjson("{find: 'c', impersonatedUsers: [{user: 'u', db: 'd'}]}"), nullptr, &names,
                                &present);
    EXPECT_TRUE(names.empty());
    EXPECT_FALSE(present);
}

}  // namespace audit_test
}  // namespace telvo
