#include "telvo/db/storage/disk_loc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/unittest/verify_failure.h"

namespace telvo {
namespace {

TEST(DiskLoc, NullInvalidAndTheirTests) {
    DiskLoc loc;
    EXPECT_TRUE(loc.isNull());
    EXPECT_TRUE(loc.isValid());
    loc.setInvalid();
    EXPECT_FALSE(loc.isNull());
    EXPECT_FALSE(loc.isValid());
    loc.set(2, 100);
    EXPECT_EQ(loc.a(), 2);
    loc.inc(28);
    EXPECT_EQ(loc.getOfs(), 128);
    EXPECT_TRUE(loc.sameFile(DiskLoc(2, 0)));
    EXPECT_FALSE(loc == DiskLoc(2, 0));
    EXPECT_TRUE(loc == DiskLoc(2, 128));
    EXPECT_TRUE(unittest::failsVerify([] { DiskLoc().a(); }, "!isNull()"));
    EXPECT_TRUE(unittest::failsVerify([] { DiskLoc().inc(1); }, "!isNull()"));
}

TEST(DiskLoc, StoredAsFileNumberThenOffset) {
    const DiskLoc loc(3, 0x01020304);
    unsigned char bytes[8];
    std::memcpy(bytes, &loc, sizeof(loc));
    const unsigned char expected[8] = {3, 0, 0, 0, 4, 3, 2, 1};
    EXPECT_EQ(std::memcmp(bytes, expected, 8), 0);
    DiskLoc null;
    std::memcpy(bytes, &null, sizeof(null));
    const unsigned char nullBytes[8] = {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(bytes, nullBytes, 8), 0);
}

TEST(DiskLoc, TextForm) {
    struct Case {
        DiskLoc loc;
        const char* text;
    };
    const Case cases[] = {
        {DiskLoc(), "null"},
        {DiskLoc(0, 8192), "0:2000"},
        {DiskLoc(3, 1048576), "3:100000"},
        {DiskLoc(-2, 0), "-2:0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.loc.toString(), c.text);
        std::stringstream s;
        s << c.loc;
        EXPECT_EQ(s.str(), c.text);
    }
}

TEST(DiskLoc, DocumentFormHasTwoInt32Fields) {
    const BSONObj doc = DiskLoc(3, 1048576).toBSONObj();
    EXPECT_EQ(doc.nFields(), 2);
    const BSONElement file = doc.firstElement();
    EXPECT_STREQ(file.fieldName(), "file");
    EXPECT_EQ(file.type(), NumberInt);
    EXPECT_EQ(file.numberInt(), 3);
    const BSONElement offset = doc.getField("offset");
    EXPECT_EQ(offset.type(), NumberInt);
    EXPECT_EQ(offset.numberInt(), 1048576);
    // The exact bytes: {file: 3, offset: 1048576}.
    const unsigned char expected[] = {0x1b, 0, 0, 0, 0x10, 'f', 'i', 'l', 'e', 0, 3, 0, 0, 0,
                                      0x10, 'o', 'f', 'f', 's', 'e', 't', 0, 0, 0, 0x10, 0, 0};
    ASSERT_EQ(doc.objsize(), static_cast<int>(sizeof(expected)));
    EXPECT_EQ(std::memcmp(doc.bytes(), expected, sizeof(expected)), 0);
}

}  // namespace
}  // namespace telvo
