/*
 * Checks the bucket limits, the counting and the text chart against worked values. One helper
 * packs four numbers into an options object; the other reads every boundary back in index order,
 * so that a whole layout compares as one vector. Each histogram starts fresh, so no counts carry
 * over between cases.
 */
#include "telvo/util/histogram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace telvo {
namespace {

Histogram::Options options(std::uint32_t buckets, std::uint32_t size, std::uint32_t initial, bool exponential) {
    Histogram::Options opts;
    opts.numBuckets = buckets;
    opts.bucketSize = size;
    opts.initialValue = initial;
    opts.exponential = exponential;
    return opts;
}

std::vector<std::uint32_t> boundaries(const Histogram& h) {
    std::vector<std::uint32_t> result;
    for (std::uint32_t i = 0; i < h.getBucketsNum(); ++i)
        result.push_back(h.getBoundary(i));
    return result;
}

TEST(HistogramTest, Boundaries) {
    EXPECT_EQ((std::vector<std::uint32_t>{15, 25, 35, 4294967295u}),
              boundaries(Histogram(options(4, 10, 5, false))));
    // In the exponential form the offset from the initial value doubles: 5 + 10, 5 + 20, 5 + 40.
    // The last bucket is open and reports the largest 32-bit value.
    EXPECT_EQ((std::vector<std::uint32_t>{15, 25, 45, 4294967295u}),
              boundaries(Histogram(options(4, 10, 5, true))));
    const Histogram responseTimes(options(12, 125, 0, true));
    EXPECT_EQ(125u, responseTimes.getBoundary(0));
    EXPECT_EQ(128000u, responseTimes.getBoundary(10));
    EXPECT_EQ(4294967295u, responseTimes.getBoundary(11));
    EXPECT_EQ(0u, responseTimes.getBoundary(12));
}

TEST(HistogramTest, InsertFindsTheFirstBucketNotBelowTheValue) {
    Histogram h(options(4, 10, 5, false));
    // 4 lies below the initial value 5 and is counted nowhere; 5 and 15 fall in bucket 0, 16 in
    // bucket 1, and the last two in the open bucket.
    for (std::uint32_t value : {4u, 5u, 15u, 16u, 1000u, 4294967295u})
        h.insert(value);
    EXPECT_EQ(2u, h.getCount(0));
    EXPECT_EQ(1u, h.getCount(1));
    EXPECT_EQ(0u, h.getCount(2));
    EXPECT_EQ(2u, h.getCount(3));
    EXPECT_EQ(0u, h.getCount(4));

    Histogram single(options(1, 10, 7, false));
    single.insert(6);
    single.insert(7);
    single.insert(4000000000u);
    EXPECT_EQ(2u, single.getCount(0));
}

TEST(HistogramTest, Chart) {
    EXPECT_EQ("histogram is empty\n", Histogram(options(3, 1, 0, false)).toHTML());

    // Boundaries 1, 2 and the open bucket; counts 0, 5, 10.
    Histogram h(options(3, 1, 0, false));
    for (int i = 0; i < 5; ++i)
        h.insert(2);
    for (int i = 0; i < 10; ++i)
        h.insert(3);
    // The largest count, 10, gets 20 stars, so 5 gets 10. An empty bar leaves 20 blanks, then 2 of
    // gap and 9 of padding before the one-digit boundary: 31.
    const std::string expected = std::string(31, ' ') + "1\n" + std::string(10, '*') +
        std::string(21, ' ') + "2\n" + std::string(20, '*') + "  4294967295\n";
    EXPECT_EQ(expected, h.toHTML());
}

}  // namespace
}  // namespace telvo
