#include "telvo/db/catalog/index_descriptor.h"

#include <gtest/gtest.h>

#include "telvo/bson/bsonobjbuilder.h"

namespace telvo {
namespace {

BSONObj spec(const BSONObj& key, const char* name, const char* ns, BSONObjBuilder* extra = nullptr) {
    BSONObjBuilder b;
    b.append("key", key);
    b.append("name", name);
    b.append("ns", ns);
    if (extra) {
        BSONObjIterator it(extra->done());
        while (it.hasMore())
            b.append(it.next());
    }
    return b.obj();
}

BSONObj key(const char* field, int direction) {
    BSONObjBuilder b;
    b.append(field, direction);
    return b.obj();
}

TEST(IndexDescriptor, ParsesTheSpec) {
    BSONObjBuilder extra;
    extra.append("v", 1.0);
    extra.append("sparse", 1);
    IndexDescriptor d(nullptr, spec(key("a", 1), "a_1", "test.foo", &extra));
    EXPECT_EQ(d.indexName(), "a_1");
    EXPECT_EQ(d.parentNS(), "test.foo");
    EXPECT_EQ(d.indexNamespace(), "test.foo.$a_1");
    EXPECT_EQ(d.version(), 1);
    EXPECT_TRUE(d.isSparse());
    EXPECT_FALSE(d.unique());
    EXPECT_FALSE(d.dropDups());
    EXPECT_EQ(d.getNumFields(), 1);
    EXPECT_TRUE(d.keyPattern().equal(key("a", 1)));
}

TEST(IndexDescriptor, IdIndexIsUniqueWhateverTheSpecSays) {
    BSONObjBuilder extra;
    extra.append("unique", false);
    IndexDescriptor d(nullptr, spec(key("_id", 1), "_id_", "test.foo", &extra));
    EXPECT_TRUE(d.isIdIndex());
    EXPECT_TRUE(d.unique());
    EXPECT_EQ(d.version(), 0);  // no "v"
}

TEST(IndexDescriptor, IdPatterns) {
    BSONObjBuilder minusOne, halfDouble, hashed, boolean, compound, longOne;
    minusOne.append("_id", -1);
    halfDouble.append("_id", 1.5);
    hashed.append("_id", "hashed");
    boolean.append("_id", true);
    compound.append("_id", 1);
    compound.append("a", 1);
    longOne.append("_id", 1LL);
    EXPECT_TRUE(IndexDescriptor::isIdPattern(minusOne.obj()));
    EXPECT_TRUE(IndexDescriptor::isIdPattern(halfDouble.obj()));
    EXPECT_TRUE(IndexDescriptor::isIdPattern(longOne.obj()));
    EXPECT_FALSE(IndexDescriptor::isIdPattern(hashed.obj()));
    EXPECT_FALSE(IndexDescriptor::isIdPattern(boolean.obj()));
    EXPECT_FALSE(IndexDescriptor::isIdPattern(compound.obj()));
    EXPECT_FALSE(IndexDescriptor::isIdPattern(BSONObj()));
}

}  // namespace
}  // namespace telvo
