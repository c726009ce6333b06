/*
 * Checks how an index slot answers questions about its index: the stored byte order, the _id
 * pattern, key field positions, and the comparison of a requested specification's options with the
 * stored ones. The small builders pattern and spec make the documents. The fixture's slotFor
 * inserts such a document into the test database and points a slot at it, so the methods read a
 * real record. The layout and pattern tests need no stored document and run without the fixture.
 */
#include "telvo/db/structure/catalog/index_details.h"

#include <gtest/gtest.h>

#include <cstring>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/unittest/catalog_fixture.h"

namespace telvo {
namespace {

class IndexDetailsTest : public unittest::CatalogTest {
protected:
    // A slot whose specification document is spec.
    IndexDetails slotFor(const BSONObj& spec) {
        IndexDetails slot;
        // The tests built on this slot ask only about the specification, so head can stay a
        // default location with no bucket behind it.
        slot.head = DiskLoc();
        slot.info = insertDocument(spec);
        return slot;
    }
};

BSONObj pattern(const std::function<void(BSONObjBuilder&)>& fill) {
    BSONObjBuilder b;
    fill(b);
    return b.obj();
}

// The ns, key and name fields are fixed, and options appends after them. Two specifications built
// on one key therefore differ only in their options, which is what the hasSameOptions tests
// compare.
BSONObj spec(const BSONObj& key, const std::function<void(BSONObjBuilder&)>& options = [](BSONObjBuilder&) {}) {
    BSONObjBuilder b;
    b.append("ns", "test.c");
    b.append("key", key);
    b.append("name", "idx");
    options(b);
    return b.obj();
}

TEST(IndexDetailsLayout, HeadThenInfo) {
    IndexDetails slot;
    slot.head = DiskLoc(1, 2);
    slot.info = DiskLoc(3, 4);
    // The slot is compared as raw words because its bytes are what the mapped file holds. Each
    // DiskLoc takes two ints, file number first and offset second, so (1, 2) and (3, 4) must come
    // out as 1, 2, 3, 4.
    int words[4];
    std::memcpy(words, &slot, sizeof(words));
    EXPECT_EQ(words[0], 1);
    EXPECT_EQ(words[1], 2);
    EXPECT_EQ(words[2], 3);
    EXPECT_EQ(words[3], 4);
    slot.clear();
    EXPECT_FALSE(slot.head.isValid());
    EXPECT_FALSE(slot.info.isValid());
}

TEST(IndexDetailsPattern, IdPatterns) {
    struct Case {
        BSONObj pattern;
        bool id;
    };
    // The direction is compared after conversion to a 32-bit integer, so 1.9 counts as 1. A second
    // field, another number, a string, another field name or an empty pattern each make the answer
    // false.
    const Case cases[] = {
        {pattern([](BSONObjBuilder& b) { b.append("_id", 1); }), true},
        {pattern([](BSONObjBuilder& b) { b.append("_id", -1.0); }), true},
        {pattern([](BSONObjBuilder& b) { b.append("_id", 1LL); }), true},
        {pattern([](BSONObjBuilder& b) { b.append("_id", 1.9); }), true},
        // A 64-bit value is cut to its low 32 bits.
        {pattern([](BSONObjBuilder& b) { b.append("_id", (1LL << 32) + 1); }), true},
        {pattern([](BSONObjBuilder& b) { b.append("_id", 1).append("a", 1); }), false},
        {pattern([](BSONObjBuilder& b) { b.append("_id", 2); }), false},
        {pattern([](BSONObjBuilder& b) { b.append("_id", "hashed"); }), false},
        {pattern([](BSONObjBuilder& b) { b.append("a", 1); }), false},
        {BSONObj(), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IndexDetails::isIdIndexPattern(c.pattern), c.id) << c.pattern.toString();
}

TEST_F(IndexDetailsTest, KeyPatternAndFieldPositions) {
    const BSONObj key = pattern([](BSONObjBuilder& b) { b.append("a", 1).append("b", -1); });
    const IndexDetails slot = slotFor(spec(key));
    EXPECT_TRUE(slot.keyPattern().binaryEqual(key));
    EXPECT_EQ(slot.keyFieldPosition("a"), 0);
    EXPECT_EQ(slot.keyFieldPosition("b"), 1);
    EXPECT_EQ(slot.keyFieldPosition("c"), -1);
    // An empty name and a longer name that begins with a real field's name both miss: the whole
    // name has to match.
    EXPECT_EQ(slot.keyFieldPosition(""), -1);
    EXPECT_EQ(slot.keyFieldPosition("bb"), -1);
    EXPECT_FALSE(slot.isIdIndex());
    EXPECT_FALSE(slot.unique());
}

TEST_F(IndexDetailsTest, DropDupsMustBeTheBooleanTrue) {
    const BSONObj key = pattern([](BSONObjBuilder& b) { b.append("a", 1); });
    const IndexDetails numeric = slotFor(spec(key, [](BSONObjBuilder& b) { b.append("dropDups", 1); }));
    EXPECT_FALSE(numeric.dropDups());
    // A request's dropDups counts by truth value, while the stored one must be a Bool. An index
    // stored with the number 1 therefore reads as false and differs even from a request with the
    // same number.
    EXPECT_FALSE(numeric.hasSameOptions(spec(key, [](BSONObjBuilder& b) { b.append("dropDups", 1); })));
    const IndexDetails boolean = slotFor(spec(key, [](BSONObjBuilder& b) { b.append("dropDups", true); }));
    EXPECT_TRUE(boolean.dropDups());
    EXPECT_TRUE(boolean.hasSameOptions(spec(key, [](BSONObjBuilder& b) { b.append("dropDups", 1); })));
}

TEST_F(IndexDetailsTest, TheIdIndexIsUniqueWhateverItsSpecificationSays) {
    const BSONObj key = pattern([](BSONObjBuilder& b) { b.append("_id", 1); });
    const IndexDetails id = slotFor(spec(key));
    EXPECT_TRUE(id.isIdIndex());
    EXPECT_TRUE(id.unique());
    // The _id index is unique by its pattern, so a request's unique: false makes no difference to
    // the comparison.
    EXPECT_TRUE(id.hasSameOptions(spec(key, [](BSONObjBuilder& b) { b.append("unique", false); })));

    const BSONObj other = pattern([](BSONObjBuilder& b) { b.append("a", 1); });
    const IndexDetails plain = slotFor(spec(other));
    EXPECT_FALSE(plain.hasSameOptions(spec(other, [](BSONObjBuilder& b) { b.append("unique", true); })));
    EXPECT_FALSE(plain.hasSameOptions(spec(other, [](BSONObjBuilder& b) { b.append("sparse", 1); })));
    // An absent option equals a false one: unique: 0 matches an index stored without the field,
    // while unique: true above does not.
    EXPECT_TRUE(plain.hasSameOptions(spec(other, [](BSONObjBuilder& b) { b.append("unique", 0); })));
}

TEST_F(IndexDetailsTest, ExpiryMustCompareEqual) {
    const BSONObj key = pattern([](BSONObjBuilder& b) { b.append("t", 1); });
    const IndexDetails ttl = slotFor(spec(key, [](BSONObjBuilder& b) { b.append("expireAfterSeconds", 3600); }));
    struct Case {
        BSONObj request;
        bool same;
    };
    // The stored 3600 is an int. A double or 64-bit 3600 compares equal to it, but the string,
    // another number and a missing field do not.
    const Case cases[] = {
        {spec(key, [](BSONObjBuilder& b) { b.append("expireAfterSeconds", 3600.0); }), true},
        {spec(key, [](BSONObjBuilder& b) { b.append("expireAfterSeconds", 3600LL); }), true},
        {spec(key, [](BSONObjBuilder& b) { b.append("expireAfterSeconds", "3600"); }), false},
        {spec(key, [](BSONObjBuilder& b) { b.append("expireAfterSeconds", 60); }), false},
        {spec(key), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ttl.hasSameOptions(c.request), c.same) << c.request.toString();
    // With no expiry on either side the options agree; an expiry on the request alone makes them
    // differ.
    const IndexDetails none = slotFor(spec(key));
    EXPECT_TRUE(none.hasSameOptions(spec(key)));
    EXPECT_FALSE(none.hasSameOptions(cases[0].request));
}

}  // namespace
}  // namespace telvo
