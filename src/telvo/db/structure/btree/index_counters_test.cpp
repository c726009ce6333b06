/*
 * Drives IndexCounters through its recording methods and checks the counts and the exact text of
 * the section. The first four tests build counters of their own; the last runs the registered
 * initializer and looks at the process-wide instance.
 */
#include "telvo/db/structure/btree/index_counters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telvo/bson/bsonelement.h"
#include "telvo/foundation/initializer.h"
#include "telvo/foundation/initializer_dependency_graph.h"

namespace telvo {
namespace {

std::string sectionText(const IndexCounters& counters) {
    return counters.generateSection(BSONElement()).toString();
}

TEST(IndexCounters, WithoutResidencySupportNothingIsCounted) {
    IndexCounters counters(false);
    // Any address will do here: without residency support it is not passed on to the residency
    // test.
    const int bucket = 0;
    counters.recordBucketAccess(&bucket);
    EXPECT_EQ(0, counters.accesses());
    EXPECT_EQ(0, counters.hits() + counters.misses());
    EXPECT_EQ("{ note: \"not supported on this platform\" }", sectionText(counters));
}

TEST(IndexCounters, BucketAccessCountsOneHitOrMiss) {
    IndexCounters counters(true);
    const int bucket = 0;
    counters.recordBucketAccess(&bucket);
    EXPECT_EQ(1, counters.accesses());
    // Whether the int's memory counts as resident is up to the platform, so only the sum is fixed.
    EXPECT_EQ(1, counters.hits() + counters.misses());
}

TEST(IndexCounters, SectionFields) {
    IndexCounters fresh(true);
    EXPECT_EQ("{ accesses: 0, hits: 0, misses: 0, resets: 0, missRatio: 0.0 }", sectionText(fresh));

    IndexCounters counters(true);
    // Three hits and one miss, so missRatio is 1 / 4 = 0.25.
    for (bool hit : {true, true, false, true})
        counters.recordAccess(hit);
    const BSONObj section = counters.generateSection(BSONElement());
    EXPECT_EQ("{ accesses: 4, hits: 3, misses: 1, resets: 0, missRatio: 0.25 }", section.toString());
    // Counts this small are reported as ints, although three of the four are held in 64 bits.
    for (const char* field : {"accesses", "hits", "misses", "resets"})
        EXPECT_EQ(NumberInt, section.getField(field).type()) << field;
    EXPECT_EQ(NumberDouble, section.getField("missRatio").type());
}

TEST(IndexCounters, PassingTheAccessLimitResets) {
    IndexCounters counters(true, 2);
    // Accesses 0 and 2 are hits, 1 is a miss. The third finds a count of 2, which does not exceed
    // the limit of 2, so nothing is reset yet.
    for (int i = 0; i < 3; ++i)
        counters.recordAccess(i % 2 == 0);
    EXPECT_EQ(3, counters.accesses());
    EXPECT_EQ(0, counters.resets());
    // Before this access the count (3) exceeds the limit: all start again.
    counters.recordAccess(true);
    EXPECT_EQ(0, counters.accesses());
    EXPECT_EQ(0, counters.hits());
    EXPECT_EQ(0, counters.misses());
    EXPECT_EQ(1, counters.resets());
    counters.recordAccess(false);
    EXPECT_EQ(1, counters.accesses());
    EXPECT_EQ(1, counters.misses());
}

TEST(IndexCounters, InitializerCreatesTheGlobalInstanceOnce) {
    InitializerFunction create = getGlobalInitializer().getInitializerDependencyGraph().getInitializerFunction(
        "BtreeIndexCountersBlockSupported");
    ASSERT_TRUE(static_cast<bool>(create));
    ASSERT_TRUE(create(nullptr).isOK());
    IndexCounters* const first = globalIndexCounters;
    ASSERT_NE(nullptr, first);
    EXPECT_TRUE(first->residencyChecksSupported());
    // The second run succeeds without replacing the instance.
    ASSERT_TRUE(create(nullptr).isOK());
    EXPECT_EQ(first, globalIndexCounters);
}

}  // namespace
}  // namespace telvo
