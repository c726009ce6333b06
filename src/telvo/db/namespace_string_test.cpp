#include "telvo/db/namespace_string.h"

#include <gtest/gtest.h>

#include <string>

#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

TEST(NsToDatabaseSubstring, IsTheTextBeforeTheFirstDot) {
    struct Case {
        const char* ns;
        const char* db;
    } cases[] = {{"test.foo", "test"}, {"test.foo.bar", "test"}, {"test", "test"}, {".x", ""}, {"", ""}};
    for (const Case& c : cases)
        EXPECT_EQ(nsToDatabaseSubstring(c.ns).toString(), c.db) << c.ns;
}

TEST(NsToDatabaseSubstring, RefusesDatabasePartsOver127Bytes) {
    const std::string longest(kMaxDatabaseNameSize, 'd');
    EXPECT_EQ(nsToDatabaseSubstring(longest + ".c").size(), kMaxDatabaseNameSize);
    EXPECT_EQ(nsToDatabaseSubstring(longest).size(), kMaxDatabaseNameSize);
    struct Case {
        std::string ns;
        int code;
    } cases[] = {{longest + "d.c", 10088}, {longest + "d", 10078}};
    for (const Case& c : cases) {
        try {
            nsToDatabaseSubstring(c.ns);
            ADD_FAILURE() << "nothing was thrown for " << c.ns.size() << " bytes";
        } catch (const MsgAssertionException& e) {
            EXPECT_EQ(e.getCode(), c.code);
            EXPECT_STREQ(e.what(), "nsToDatabase: db too long");
        }
    }
}

}  // namespace
}  // namespace telvo
