/*
 * Checks how IndexDescriptor turns an index spec into its properties. The first tests pin single
 * facts on specs built by two small helpers. The last one generates specs with missing, repeated,
 * misspelled and wrongly typed fields and compares the descriptor, then the view from
 * viewStoredSpec, with plain lookups by field name. The descriptors get a null first argument, as
 * the tests read only what comes from the spec.
 */
#include "telvo/db/catalog/index_descriptor.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/unittest/differential_cases.h"

namespace telvo {
namespace {

// Puts key, name and ns first and the fields of extra after them, in their order. Calling done()
// ends extra, so the caller must have appended everything before and must not append to it
// afterwards.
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

// Flags and version do not depend on one numeric type: the double 1.0 reads as version 1 and the
// int 1 as a true sparse. The absent unique and dropDups read as false.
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

// The key pattern {_id: 1} outweighs the explicit unique: false.
TEST(IndexDescriptor, IdIndexIsUniqueWhateverTheSpecSays) {
    BSONObjBuilder extra;
    extra.append("unique", false);
    IndexDescriptor d(nullptr, spec(key("_id", 1), "_id_", "test.foo", &extra));
    EXPECT_TRUE(d.isIdIndex());
    EXPECT_TRUE(d.unique());
    EXPECT_EQ(d.version(), 0);  // no "v"
}

// An _id pattern has exactly one field, named _id, with a number as its value. Sign, fraction and
// width do not matter, so -1, 1.5 and 1LL pass; a string, a boolean, a second field or an empty
// pattern does not.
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

// Appends under `name` one value of a kind the spec's fields meet in stored
// specs or in damaged ones: numbers, texts, booleans, null, objects (an _id
// pattern among them), arrays.
void appendGeneratedValue(std::mt19937& random, BSONObjBuilder* b, const std::string& name) {
    switch (random() % 10) {
        case 0:
            // The cast comes before the subtraction because the generator returns an unsigned
            // type, in which 0 - 2 would wrap. The result lies between -2 and 2.
            b->append(name, static_cast<int>(random() % 5) - 2);
            break;
        case 1:
            // Gives -1 to 2 in steps of a half. A remainder of 3 gives 0.5, which is true as a
            // flag but 0 as a version, so the two kinds of read are told apart.
            b->append(name, static_cast<double>(random() % 7) / 2 - 1);
            break;
        case 2:
            b->append(name, static_cast<long long>(random() % 3));
            break;
        case 3:
            b->append(name, random() % 2 == 0 ? std::string() : "t" + std::to_string(random() % 4));
            break;
        case 4:
            b->appendBool(name, static_cast<int>(random() % 2));
            break;
        case 5:
            b->appendNull(name);
            break;
        case 6:
            b->append(name, key("_id", random() % 2 == 0 ? 1 : -1));
            break;
        case 7: {
            BSONObjBuilder sub;
            const int fields = static_cast<int>(random() % 3);
            for (int i = 0; i < fields; i++)
                sub.append(i == 0 ? "_id" : "a" + std::to_string(i), static_cast<int>(random() % 3));
            b->append(name, sub.obj());
            break;
        }
        case 8: {
            BSONObjBuilder sub;
            sub.append("0", 1);
            b->appendArray(name, sub.obj());
            break;
        }
        default:
            b->append(name, key("a", 1));
            break;
    }
}

// The descriptor reads the spec in one pass; the plain reads of each field
// by name (the first of that name) are the truth it must give.
TEST(IndexDescriptor, OnePassReadGivesThePlainReadsOverGeneratedSpecs) {
    // The names read, near misses of each (one letter off, one short, one
    // long), and names of the same length as a read one.
    static const char* const kFieldNames[] = {
        "key", "name", "ns", "sparse", "dropDups", "unique", "v",
        "background", "k", "names", "", "kez", "nx", "w", "nome", "sparsf", "uniqud", "dropDupz",
        "spars", "uniquee", "dropDup", "vv", "kay"};
    std::mt19937 random(20261218);
    const int cases = unittest::differentialCases(2000);
    for (int round = 0; round < cases; round++) {
        BSONObjBuilder b;
        // Up to 11 fields are drawn from 23 names, so a name can come twice with different values,
        // and the spec can be empty. For {v: 1, v: 2} the expected version is 1.
        const int fields = static_cast<int>(random() % 12);
        for (int i = 0; i < fields; i++)
            appendGeneratedValue(random, &b, kFieldNames[random() % std::size(kFieldNames)]);
        const BSONObj specDoc = b.obj();

        IndexDescriptor d(nullptr, specDoc);
        const BSONObj plainKey = specDoc.getObjectField("key");
        const std::string plainName = specDoc.getField("name").stringValueOrEmpty();
        const std::string plainNs = specDoc.getField("ns").stringValueOrEmpty();
        const bool plainIsId = IndexDescriptor::isIdPattern(plainKey);
        const BSONElement v = specDoc.getField("v");
        SCOPED_TRACE(specDoc.toString());
        ASSERT_TRUE(d.keyPattern().binaryEqual(plainKey));
        ASSERT_EQ(d.getNumFields(), plainKey.nFields());
        ASSERT_EQ(d.indexName(), plainName);
        ASSERT_EQ(d.parentNS(), plainNs);
        // Holds for missing parts as well: without ns and name the result is ".$".
        ASSERT_EQ(d.indexNamespace(), plainNs + ".$" + plainName);
        ASSERT_TRUE(d.infoObj().binaryEqual(specDoc));
        ASSERT_EQ(d.isIdIndex(), plainIsId);
        ASSERT_EQ(d.isSparse(), specDoc.getField("sparse").trueValue());
        ASSERT_EQ(d.dropDups(), specDoc.getField("dropDups").trueValue());
        ASSERT_EQ(d.unique(), plainIsId || specDoc.getField("unique").trueValue());
        // A v that is no number counts as 0, and a fraction is cut: 1.5 gives 1.
        ASSERT_EQ(d.version(), v.isNumber() ? v.numberInt() : 0);
        // The view of a stored spec holds what the descriptor holds.
        const IndexDescriptor::StoredSpecView view = IndexDescriptor::viewStoredSpec(specDoc);
        ASSERT_TRUE(view.keyPattern.binaryEqual(d.keyPattern()));
        ASSERT_EQ(view.indexName.toString(), d.indexName());
        ASSERT_EQ(view.parentNS.toString(), d.parentNS());
        ASSERT_EQ(view.version, d.version());
        ASSERT_EQ(view.isIdIndex, d.isIdIndex());
        const BSONElement plainNameField = specDoc.getField("name");
        // Compares addresses, not content: the view's name element must point into the bytes of
        // specDoc itself, at the first name.
        ASSERT_EQ(view.nameField.rawdata(), plainNameField.rawdata());
        ASSERT_EQ(view.nameField.eoo(), plainNameField.eoo());
        // Unasked, the key pattern is not read as _id's; the rest is the same.
        const IndexDescriptor::StoredSpecView unasked = IndexDescriptor::viewStoredSpec(specDoc, false);
        ASSERT_FALSE(unasked.isIdIndex);
        ASSERT_EQ(unasked.indexName.toString(), d.indexName());
        ASSERT_EQ(unasked.version, d.version());
    }
}

}  // namespace
}  // namespace telvo
