/*
 * Tests the hashed index at three levels: the static hash and key functions with no index, the
 * index built through the catalog, and the refusal of specs it cannot serve. The expected hashes
 * are literals, so a change to the digest input shows up here instead of being followed by the
 * tests. CatalogIndexTest supplies the collection and its catalog; the helpers of HashedIndexTest
 * look up the access method and insert documents. Errors raised by key making and by index
 * construction are captured as exceptions, while a refused insert comes back as a Status.
 */
#include "telvo/db/index/hash_access_method.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/catalog_test_fixture.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/catalog/system_collection_scan.h"
#include "telvo/db/index/index_test_fixture.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/shell_document.h"

namespace telvo {
namespace {

using unittest::shellDoc;

// Hashes worked out from the digest's definition: MD5 over the seed (4 bytes,
// little-endian), the canonical type (4 bytes) and the value bytes, the
// first 8 bytes of the digest read little-endian. Numbers feed their value
// truncated to 64 bits, null feeds no value, a string its length word,
// bytes and terminator.
constexpr long long kHashOf42 = -944302157085130861LL;
constexpr long long kHashOf5 = 4470791281878691347LL;
// The hash of -5, which -5.9 shares: truncation goes toward zero, not down to -6.
constexpr long long kHashOfMinus5 = -1180238566395260968LL;
// The same value 5 under seed 7; a seed that was dropped or misread would give kHashOf5 instead.
constexpr long long kHashOf5Seed7 = 7535813780600106508LL;
constexpr long long kHashOfNull = 2338878944348059895LL;
constexpr long long kHashOfNullSeed7 = 460515843116973425LL;
constexpr long long kHashOfAbc = 8478485326885698097LL;

constexpr int kArrayRefused = 16766;
constexpr int kUndefinedHashVersion = 16767;

// { "": NumberLong(hash) }.
BSONObj hashKey(long long hash) {
    BSONObjBuilder b;
    b.append("", hash);
    return b.obj();
}

// The cases hash the first element directly, so field names vary freely: 5 under "a" and
// NumberLong(5) under "b" must give one hash.
TEST(HashAccessMethodTest, MakeSingleHashIsTheSeededHashOfTheValue) {
    struct Case {
        const char* document;  // its first element is hashed
        int seed;
        long long hash;
    };
    const Case cases[] = {
        {"{ check: 42 }", 0, kHashOf42},
        {"{ a: 5 }", 0, kHashOf5},
        {"{ b: NumberLong(5) }", 0, kHashOf5},
        {"{ a: 5.9 }", 0, kHashOf5},
        {"{ a: -5.9 }", 0, kHashOfMinus5},
        {"{ a: 5 }", 7, kHashOf5Seed7},
        {"{ a: null }", 0, kHashOfNull},
        {"{ '': null }", 7, kHashOfNullSeed7},
        {"{ s: 'abc' }", 0, kHashOfAbc},
    };
    for (const Case& c : cases) {
        const BSONObj document = shellDoc(c.document);
        EXPECT_EQ(HashAccessMethod::makeSingleHash(document.firstElement(), c.seed, 0), c.hash)
            << c.document << " seed " << c.seed;
    }

    // Versions on both sides of 0 are tried, since the check is for equality with 0 and not for an
    // upper bound.
    const BSONObj five = shellDoc("{ a: 5 }");
    for (int version : {1, -1}) {
        const auto refused =
            unittest::thrownException([&] { HashAccessMethod::makeSingleHash(five.firstElement(), 0, version); });
        ASSERT_TRUE(refused) << version;
        EXPECT_EQ(refused->code, kUndefinedHashVersion);
        EXPECT_EQ(refused->message, "Only HashVersion 0 has been defined");
    }
}

// getKeysImpl is called with seed 0 and hash version 0 throughout, so only the path lookup and the
// sparse rule vary between cases.
TEST(HashAccessMethodTest, AKeyIsTheHashOfTheFieldNullWhenMissingNoneWhenSparse) {
    struct Case {
        const char* document;
        const char* field;
        bool sparse;
        std::optional<long long> key;  // no key when empty
        int refusal;                   // the error code, or 0
    };
    // The array cases are refused in sparse and non-sparse form alike, because the array check
    // comes before the sparse one. With { a: { b: [ 1 ] } } and "a.b.c" the lookup ends at the
    // array b, so the document is refused and not treated as lacking c.
    const Case cases[] = {
        {"{ a: 5, b: 1 }", "a", false, kHashOf5, 0},
        {"{ a: 5.0 }", "a", false, kHashOf5, 0},
        {"{ a: { b: 'abc' } }", "a.b", true, kHashOfAbc, 0},
        {"{ b: 5 }", "a", false, kHashOfNull, 0},
        {"{ a: null }", "a", false, kHashOfNull, 0},
        // A stored null is a value: a sparse index keeps it.
        {"{ a: null }", "a", true, kHashOfNull, 0},
        {"{ b: 5 }", "a", true, std::nullopt, 0},
        // A path through a value that is no document finds nothing.
        {"{ a: 5 }", "a.b", false, kHashOfNull, 0},
        {"{ a: 5 }", "a.b", true, std::nullopt, 0},
        {"{ a: [ 5 ] }", "a", false, std::nullopt, kArrayRefused},
        {"{ a: [ ] }", "a", true, std::nullopt, kArrayRefused},
        {"{ a: [ { b: 1 } ] }", "a.b", false, std::nullopt, kArrayRefused},
        {"{ a: { b: [ 1 ] } }", "a.b.c", true, std::nullopt, kArrayRefused},
        // An array beside the path is no obstacle.
        {"{ a: { b: 5, c: [ 1 ] } }", "a.b", false, kHashOf5, 0},
    };
    for (const Case& c : cases) {
        const BSONObj document = shellDoc(c.document);
        KeySet keys;
        const auto thrown = unittest::thrownException(
            [&] { HashAccessMethod::getKeysImpl(document, c.field, 0, 0, c.sparse, &keys); });
        // The refusal is thrown before anything is inserted, so the caller's key set must still be
        // empty.
        if (c.refusal != 0) {
            ASSERT_TRUE(thrown) << c.document;
            EXPECT_EQ(thrown->code, c.refusal) << c.document;
            EXPECT_EQ(thrown->message, "Error: hashed indexes do not currently support array values");
            EXPECT_TRUE(keys.empty());
            continue;
        }
        ASSERT_FALSE(thrown) << c.document << ": " << thrown->message;
        // No key and no error is the outcome for a sparse index whose field is missing.
        if (!c.key) {
            EXPECT_TRUE(keys.empty()) << c.document;
            continue;
        }
        ASSERT_EQ(keys.size(), 1u) << c.document;
        // The key's one element is a NumberLong with the empty name.
        EXPECT_TRUE(keys.begin()->binaryEqual(hashKey(*c.key))) << c.document << " gave " << keys.begin()->toString();
    }
}

// Adds lookups by index name and an insert that reports its own failure, so that tests can work
// with record locations directly.
class HashedIndexTest : public unittest::CatalogIndexTest {
protected:
    HashAccessMethod* index(const std::string& name) {
        const IndexDescriptor* descriptor = catalog()->findIndexByName(name);
        EXPECT_TRUE(descriptor) << name;
        // Gives null for an unknown name, and also for an index that is not hashed, through the
        // dynamic_cast. Callers must check the result before using it.
        return descriptor ? dynamic_cast<HashAccessMethod*>(catalog()->getIndex(descriptor)) : nullptr;
    }

    // The records whose entry in the index holds key.
    std::vector<DiskLoc> find(HashAccessMethod* access, const BSONObj& key) {
        return unittest::recordsUnderKey(access, key);
    }

    // A failed insert is recorded as a test failure and gives a default DiskLoc, so getValue is
    // not called on an error. Inserts that are meant to fail go to the collection directly.
    DiskLoc insert(const char* document) {
        const StatusWith<DiskLoc> loc = collection->insertDocument(shellDoc(document), false);
        EXPECT_TRUE(loc.isOK()) << document << ": " << loc.getStatus().toString();
        return loc.isOK() ? loc.getValue() : DiskLoc();
    }
};

// Follows entries through the index's life: built from existing records, added by inserts, refused
// for an array, and removed by a delete.
TEST_F(HashedIndexTest, DocumentsAreFoundUnderTheHashOfTheirField) {
    const DiskLoc five = insert("{ _id: 1, a: 5 }");
    const DiskLoc missing = insert("{ _id: 2 }");
    // The build over existing documents and later inserts give the same keys.
    ASSERT_TRUE(create("a_hashed", shellDoc("{ a: 'hashed' }")).isOK());
    const DiskLoc fiveDouble = insert("{ _id: 3, a: 5.0 }");
    const DiskLoc abc = insert("{ _id: 4, a: 'abc' }");
    const DiskLoc null = insert("{ _id: 5, a: null }");

    // The array is refused while its key is being made; here the error comes back as a Status, and
    // the record count below shows that document 6 was not kept.
    const StatusWith<DiskLoc> array = collection->insertDocument(shellDoc("{ _id: 6, a: [ 5 ] }"), false);
    ASSERT_FALSE(array.isOK());
    EXPECT_NE(array.getStatus().reason().find("Error: hashed indexes do not currently support array values"),
              std::string::npos)
        << array.getStatus().toString();
    EXPECT_EQ(collection->numRecords(), 5);

    HashAccessMethod* access = index("a_hashed");
    ASSERT_TRUE(access);
    // 5 and 5.0 hash alike, so two records sit under one key. The comparison is by position: the
    // first record inserted is expected first.
    EXPECT_EQ(find(access, hashKey(kHashOf5)), (std::vector<DiskLoc>{five, fiveDouble}));
    EXPECT_EQ(find(access, hashKey(kHashOfAbc)), (std::vector<DiskLoc>{abc}));
    // The document without the field and the one with a stored null cannot be told apart by their
    // key.
    EXPECT_EQ(find(access, hashKey(kHashOfNull)), (std::vector<DiskLoc>{missing, null}));
    EXPECT_EQ(access->findSingle(hashKey(kHashOfAbc)), abc);
    // Five entries under three distinct keys: two for 5, two for null and one for "abc". Entries
    // are counted per record, not per hash.
    long long numKeys = 0;
    ASSERT_TRUE(access->validate(&numKeys).isOK());
    EXPECT_EQ(numKeys, 5);
    // Each document gives one key at most, so the index must not have been marked multikey.
    EXPECT_FALSE(catalog()->isMultikey(catalog()->findIndexByName("a_hashed")));

    // The delete must take out the entry of that record alone; the other record under the same key
    // stays.
    collection->deleteDocument(fiveDouble, false, true, nullptr);
    EXPECT_EQ(find(access, hashKey(kHashOf5)), (std::vector<DiskLoc>{five}));
}

// Creates one index per case and asks its access method for the key of 5, so the result depends
// only on how the constructor read the options.
TEST_F(HashedIndexTest, TheSpecGivesTheSeedAndTheHashVersion) {
    struct Case {
        const char* options;
        long long hash;  // of the value 5
        int refusal;     // of indexing it, or 0
    };
    // A fractional seed is truncated, 7.9 to 7, and the string '7' is not a number, so it reads as
    // 0 and gives the hash of the unseeded case. Hash version 1 is accepted at creation and fails
    // only when a key is made.
    const Case cases[] = {
        {"{ }", kHashOf5, 0},
        {"{ seed: 7 }", kHashOf5Seed7, 0},
        {"{ seed: 7.9 }", kHashOf5Seed7, 0},
        // A 64-bit seed keeps its low 32 bits: 2^32 + 7.
        {"{ seed: NumberLong(4294967303) }", kHashOf5Seed7, 0},
        {"{ seed: '7' }", kHashOf5, 0},
        {"{ hashVersion: 0, seed: 7 }", kHashOf5Seed7, 0},
        {"{ hashVersion: 1 }", 0, kUndefinedHashVersion},
    };
    int field = 0;
    for (const Case& c : cases) {
        // The same string names both the index and its field, f0, f1 and so on, so that no case
        // meets the key pattern or the name of an earlier one.
        const std::string name = "f" + std::to_string(field++);
        BSONObjBuilder key;
        key.append(name, "hashed");
        // An empty collection gets its index without a key being made.
        ASSERT_TRUE(create(name, key.obj(), shellDoc(c.options)).isOK()) << c.options;
        HashAccessMethod* access = index(name);
        ASSERT_TRUE(access) << c.options;

        BSONObjBuilder document;
        document.append(name, 5);
        KeySet keys;
        const auto thrown = unittest::thrownException([&] { access->getKeys(document.obj(), &keys); });
        // The refusal appears at getKeys, after create has already succeeded for the same options.
        if (c.refusal != 0) {
            ASSERT_TRUE(thrown) << c.options;
            EXPECT_EQ(thrown->code, c.refusal) << c.options;
            continue;
        }
        ASSERT_FALSE(thrown) << c.options << ": " << thrown->message;
        ASSERT_EQ(keys.size(), 1u) << c.options;
        EXPECT_TRUE(keys.begin()->binaryEqual(hashKey(c.hash))) << c.options << " gave " << keys.begin()->toString();
    }
}

// These checks throw out of the access method's constructor, in the middle of index creation, so
// the test also looks for leftovers of the half-made index.
TEST_F(HashedIndexTest, CompoundAndUniqueHashedIndexesAreRefusedLeavingNothing) {
    struct Case {
        const char* key;
        const char* options;
        int code;
        const char* message;
    };
    // The second case has "hashed" in the second field; the field count is checked first, so it
    // gets the same error as the first.
    const Case cases[] = {
        {"{ a: 'hashed', b: 1 }", "{ }", 16763, "Currently only single field hashed index supported."},
        {"{ a: 1, b: 'hashed' }", "{ }", 16763, "Currently only single field hashed index supported."},
        {"{ a: 'hashed' }", "{ unique: true }", 16764,
         "Currently hashed indexes cannot guarantee uniqueness. Use a regular index."},
    };
    const int indexesBefore = catalog()->numIndexesTotal();
    for (const Case& c : cases) {
        const auto thrown = unittest::thrownException([&] {
            const Status status = create("h", shellDoc(c.key), shellDoc(c.options));
            // Reached only if create returns instead of throwing, and then shows which Status it
            // gave.
            ADD_FAILURE() << c.key << " was answered " << status.toString();
        });
        ASSERT_TRUE(thrown) << c.key;
        EXPECT_EQ(thrown->code, c.code) << c.key;
        EXPECT_EQ(thrown->message, c.message) << c.key;

        // Each place that could remember the index is checked: the catalog's count, its lookup by
        // name, the collection that lists the indexes, and the namespace entry of the index's own
        // storage.
        EXPECT_EQ(catalog()->numIndexesTotal(), indexesBefore) << c.key;
        EXPECT_EQ(catalog()->findIndexByName("h", true), nullptr) << c.key;
        Database* db = collection->getDatabase();
        EXPECT_EQ(countDocumentsWhere(db->getCollection(db->indexesName()), DOC("name" << "h")), 0) << c.key;
        EXPECT_EQ(db->namespaceIndex().details(std::string(kNs) + ".$h"), nullptr) << c.key;
    }
    // The name is free again.
    EXPECT_TRUE(create("h", shellDoc("{ a: 'hashed' }")).isOK());
}

}  // namespace
}  // namespace telvo
