#include "telvo/db/commands/sample_stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

std::vector<double> shuffledOneTo(int n) {
    std::vector<double> samples(n);
    std::iota(samples.begin(), samples.end(), 1.0);
    std::shuffle(samples.begin(), samples.end(), std::mt19937(7));
    return samples;
}

TEST(SampleStatsTest, TwoHundredSamplesReportNoQuantilesAndTwoHundredOneDo) {
    SampleStats<double> stats;
    for (double x : shuffledOneTo(200))
        stats.add(x);
    EXPECT_FALSE(stats.toBSON().hasFieldNamed("quantiles"));
    stats.add(201);
    EXPECT_TRUE(stats.toBSON().hasFieldNamed("quantiles"));
}

TEST(SampleStatsTest, OneToTwoHundredOneGiveTheOrderStatistics) {
    SampleStats<double> stats;
    for (double x : shuffledOneTo(201))
        stats.add(x);
    const BSONObj summary = stats.toBSON();
    const BSONObj quantiles = summary.getObjectField("quantiles");
    EXPECT_EQ(101, quantiles.getField("0.5").numberDouble()) << summary;
    EXPECT_EQ(3, quantiles.getField("0.01").numberDouble());
    EXPECT_EQ(199, quantiles.getField("0.99").numberDouble());
    // Every key: the (2k + 1)-th smallest sample.
    int k = 1;
    for (BSONObjIterator it(quantiles); it.hasMore(); ++k)
        EXPECT_EQ(2 * k + 1, it.next().numberDouble()) << k;
    EXPECT_EQ(100, k);
    EXPECT_EQ(1, summary.getField("min").numberDouble());
    EXPECT_EQ(201, summary.getField("max").numberDouble());
    EXPECT_EQ(101, summary.getField("mean").numberDouble());
    EXPECT_NEAR(58.02, summary.getField("stddev").numberDouble(), 0.005);
    EXPECT_EQ(NumberLong, summary.getField("count").type());
    EXPECT_EQ(201, summary.getField("count").numberLong());
}

TEST(SampleStatsTest, QuantileKeysArePrintedWithoutTrailingZeros) {
    SampleStats<double> stats;
    for (double x : shuffledOneTo(201))
        stats.add(x);
    const BSONObj quantiles = stats.toBSON().getObjectField("quantiles").getOwned();
    for (const char* key : {"0.01", "0.09", "0.1", "0.2", "0.5", "0.9", "0.99"})
        EXPECT_TRUE(quantiles.hasFieldNamed(key)) << key << " in " << quantiles;
    EXPECT_FALSE(quantiles.hasFieldNamed("0.10"));
    EXPECT_EQ(99, quantiles.nFields());
}

TEST(SampleStatsTest, EqualSamplesHaveNoSpread) {
    SampleStats<double> stats;
    for (int i = 0; i < 300; ++i)
        stats.add(0.0);
    const BSONObj summary = stats.toBSON();
    EXPECT_EQ(0, summary.getField("min").numberDouble());
    EXPECT_EQ(0, summary.getField("max").numberDouble());
    EXPECT_EQ(0, summary.getField("stddev").numberDouble());
    EXPECT_EQ(0, summary.getObjectField("quantiles").getField("0.5").numberDouble());
}

TEST(SampleStatsTest, ASampleBelowEveryMarkerBecomesTheMinimumMarker) {
    SampleStats<double> stats;
    for (double x : shuffledOneTo(250))
        stats.add(x);
    stats.add(-5);
    EXPECT_EQ(-5, stats.min());
    EXPECT_EQ(-5, stats.quantiles().quantile(0));
    EXPECT_EQ(250, stats.quantiles().quantile(100));
}

TEST(SampleStatsTest, EstimatesStayCloseOnALongUniformStream) {
    SampleStats<double> stats;
    std::mt19937 generator(11);
    std::uniform_real_distribution<double> uniform(0, 1000);
    for (int i = 0; i < 20000; ++i)
        stats.add(uniform(generator));
    for (int k = 1; k <= 99; ++k)
        EXPECT_NEAR(10.0 * k, stats.quantiles().quantile(k), 25.0) << k;
}

TEST(SampleStatsTest, UnsignedSamplesWriteIntegerExtremes) {
    SampleStats<unsigned> empty;
    const BSONObj none = empty.toBSON();
    EXPECT_EQ(0, none.getField("count").numberLong());
    EXPECT_TRUE(std::isnan(none.getField("mean").numberDouble()));
    EXPECT_EQ(NumberInt, none.getField("min").type());
    EXPECT_EQ(-1, none.getField("min").numberInt());  // never lowered from 4294967295
    EXPECT_EQ(0, none.getField("max").numberInt());

    SampleStats<unsigned> stats;
    stats.add(3);
    stats.add(5);
    const BSONObj summary = stats.toBSON();
    EXPECT_EQ(NumberInt, summary.getField("max").type());
    EXPECT_EQ(5, summary.getField("max").numberInt());
    EXPECT_EQ(3, summary.getField("min").numberInt());
    EXPECT_EQ(NumberDouble, summary.getField("mean").type());
    EXPECT_EQ(4, summary.getField("mean").numberDouble());
    EXPECT_EQ(NumberDouble, summary.getField("stddev").type());
    EXPECT_EQ(1, summary.getField("stddev").numberDouble());
}

TEST(SampleStatsTest, AQuantileAboveOneHundredIsRefused) {
    QuantileEstimator estimator;
    try {
        estimator.quantile(101);
        FAIL() << "no assertion";
    } catch (const DBException& e) {
        EXPECT_EQ(16476, e.getCode());
    }
}

}  // namespace
}  // namespace telvo
