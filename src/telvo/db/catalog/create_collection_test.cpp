// Creating collections from their creation options: the initial extents,
// the capped document limit, the _id index decision and the refusals.
#include "telvo/db/catalog/create_collection.h"

#include <gtest/gtest.h>

#include <climits>

#include "telvo/db/catalog/capped_test_fixture.h"
#include "telvo/unittest/exception_code.h"

namespace telvo {
namespace {

using unittest::thrownException;

using unittest::Spec;

class CreateCollectionTest : public unittest::CollectionScanTest {
protected:
    // Returns the lengths the extents really have, in list order, so a case sees what was received
    // and not what was asked for.
    static std::vector<int> extentLengths(Collection* collection) {
        std::vector<int> lengths;
        for (const DiskLoc& e : extents(collection))
            lengths.push_back(e.ext()->length);
        return lengths;
    }
};

// A numeric size loses its fraction, is rounded up to a multiple of 256 and raised to at least
// 4096, so 20000.9 becomes 20000, then 20224, and is met by one extent of 20480. A size that is no
// number gives the default of 8192. An array in $nExtents replaces the size altogether, while a
// count of 3 allocates the rounded size three times: 10000 asks for 10240 and receives 12288 each
// time. A count below 1 is treated as absent.
TEST_F(CreateCollectionTest, InitialExtentsFollowTheOptions) {
    const struct {
        BSONObj spec;
        std::vector<int> lengths;
    } cases[] = {
        {Spec().a("autoIndexId", false).obj(), {8192}},
        {Spec().a("autoIndexId", false).a("size", 1000).obj(), {4096}},
        {Spec().a("autoIndexId", false).a("size", 0).obj(), {4096}},
        // 5120 asked; extents are carved in multiples of 4096.
        {Spec().a("autoIndexId", false).a("size", 5000).obj(), {8192}},
        {Spec().a("autoIndexId", false).a("size", 20000.9).obj(), {20480}},
        {Spec().a("autoIndexId", false).a("size", "big").obj(), {8192}},
        {Spec().a("autoIndexId", false).sizes("$nExtents", {4096, 8192}).obj(), {4096, 8192}},
        {Spec().a("autoIndexId", false).a("size", 100000).sizes("$nExtents", {4096}).obj(), {4096}},
        {Spec().a("autoIndexId", false).a("size", 10000).a("$nExtents", 3).obj(), {12288, 12288, 12288}},
        {Spec().a("autoIndexId", false).a("size", 10000).a("$nExtents", 0).obj(), {12288}},
        {Spec().a("autoIndexId", false).a("capped", true).a("size", 4096).obj(), {4096}},
    };
    int n = 0;
    for (const auto& tc : cases) {
        const std::string ns = "test.c" + std::to_string(n++);
        Collection* c = create(ns, tc.spec);
        ASSERT_TRUE(c) << tc.spec.toString();
        EXPECT_EQ(extentLengths(c), tc.lengths) << tc.spec.toString();
    }
}

// LLONG_MAX is how the details report that there is no limit. A max that is absent or not a number
// becomes 0 in requestedMaxDocs, so setMaxCappedDocs is not reached; 2147483647 passes the range
// check yet reads back as unlimited too. The fraction of 7.9 is cut off, and capped goes by truth
// value, so 1 counts as true.
TEST_F(CreateCollectionTest, CappedDocumentLimit) {
    const struct {
        BSONObj spec;
        long long limit;
    } cases[] = {
        {Spec().a("capped", true).a("autoIndexId", false).a("max", 5).obj(), 5},
        {Spec().a("capped", true).a("autoIndexId", false).a("max", 2147483647).obj(), LLONG_MAX},
        {Spec().a("capped", true).a("autoIndexId", false).a("max", -1).obj(), LLONG_MAX},
        {Spec().a("capped", true).a("autoIndexId", false).a("max", 0).obj(), LLONG_MAX},
        {Spec().a("capped", true).a("autoIndexId", false).a("max", "5").obj(), LLONG_MAX},
        {Spec().a("capped", true).a("autoIndexId", false).obj(), LLONG_MAX},
        {Spec().a("capped", 1).a("autoIndexId", false).a("max", 7.9).obj(), 7},
    };
    int n = 0;
    for (const auto& tc : cases) {
        const std::string ns = "test.m" + std::to_string(n++);
        Collection* c = create(ns, tc.spec);
        ASSERT_TRUE(c) << tc.spec.toString();
        ASSERT_TRUE(c->isCapped()) << tc.spec.toString();
        EXPECT_EQ(c->details()->maxCappedDocs(), tc.limit) << tc.spec.toString();
    }
}

// The first three names fail the namespace check of createCollectionWithOptions. The negative size
// and the max of 2147483648, exactly 2^31, fail while the options are read, ahead of
// Database::createCollection. The null details show that no namespace entry was left behind.
TEST_F(CreateCollectionTest, RefusalsComeBeforeAnythingIsCreated) {
    const struct {
        std::string ns;
        BSONObj spec;
        int code;
        std::string message;
    } cases[] = {
        {"test.a$b", BSONObj(), 10356, "invalid ns: test.a$b"},
        {"testnodot", BSONObj(), 10356, "invalid ns: testnodot"},
        {"test.", BSONObj(), 10356, "invalid ns: test."},
        {"test.neg", Spec().a("size", -1).obj(), 10083, "create collection invalid size spec"},
        {"test.max", Spec().a("capped", true).a("max", 2147483648LL).obj(), 16495,
         "max in a capped collection has to be < 2^31 or not set"},
    };
    for (const auto& tc : cases) {
        std::string errmsg;
        const auto thrown =
            thrownException([&] { createCollectionWithOptions(tc.ns, tc.spec, errmsg, false); });
        ASSERT_TRUE(thrown) << tc.ns;
        EXPECT_EQ(thrown->code, tc.code) << tc.ns;
        EXPECT_EQ(thrown->message, tc.message) << tc.ns;
        EXPECT_EQ(db()->namespaceIndex().details(tc.ns), nullptr) << tc.ns;
    }
}

// The second call has to return at the existence check, so neither its size of 100000 nor the
// oplog report it asks for is reached, and the single default extent stays.
TEST_F(CreateCollectionTest, ExistingCollectionIsLeftAlone) {
    Collection* c = create("test.c", Spec().a("autoIndexId", false).obj());
    std::string errmsg;
    EXPECT_FALSE(
        createCollectionWithOptions("test.c", Spec().a("autoIndexId", false).a("size", 100000).obj(), errmsg, true));
    EXPECT_EQ(errmsg, "collection already exists");
    EXPECT_EQ(extentLengths(c), std::vector<int>{8192});
}

// The '$' in this name would normally be refused; it passes only because the namespace check and
// isNormalNamespace both exempt this exact name.
TEST_F(CreateCollectionTest, OplogNamespacesAreAccepted) {
    Collection* c = create("local.oplog.$main", Spec().a("capped", true).a("size", 4096).obj());
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->isCapped());
    // A capped collection of "local" gets no _id index by default.
    EXPECT_EQ(c->getIndexCatalog()->numIndexesTotal(), 0);
}

// An explicit autoIndexId wins over the default for capped collections of "local": true gives the
// ring an index, and a numeric 0 counts as false.
TEST_F(CreateCollectionTest, IdIndexDecision) {
    const struct {
        std::string ns;
        BSONObj spec;
        int indexes;
    } cases[] = {
        {"test.noauto", Spec().a("autoIndexId", false).obj(), 0},
        {"local.oplog.ring", Spec().a("capped", true).a("size", 4096).obj(), 0},
        {"local.oplog.withid", Spec().a("capped", true).a("size", 4096).a("autoIndexId", true).obj(), 1},
        {"local.plain", Spec().a("autoIndexId", 0).obj(), 0},
    };
    for (const auto& tc : cases) {
        Collection* c = create(tc.ns, tc.spec);
        ASSERT_TRUE(c) << tc.ns;
        EXPECT_EQ(c->getIndexCatalog()->numIndexesTotal(), tc.indexes) << tc.ns;
    }
}

// The count of 0 depends on requiresIdIndex() being false for this name, since
// Database::createCollection would otherwise build the index itself before the flag is considered.
TEST_F(CreateCollectionTest, DeferredIdIndexIsLeftToTheCaller) {
    Client::Context ctx("local.oplog.later");
    std::string errmsg;
    bool createDefaultIndexes = false;
    ASSERT_TRUE(createCollectionWithOptions("local.oplog.later", Spec().a("capped", true).a("autoIndexId", true).obj(),
                                            errmsg, false, &createDefaultIndexes));
    EXPECT_TRUE(createDefaultIndexes);
    EXPECT_EQ(ctx.db()->getCollection("local.oplog.later")->getIndexCatalog()->numIndexesTotal(), 0);

    // Reset by hand because the callee sets the flag to true or leaves it alone; it does not clear
    // a value left from an earlier call.
    createDefaultIndexes = false;
    ASSERT_TRUE(createCollectionWithOptions("local.oplog.never", Spec().a("capped", true).obj(), errmsg, false,
                                            &createDefaultIndexes));
    EXPECT_FALSE(createDefaultIndexes);
}

}  // namespace
}  // namespace telvo
