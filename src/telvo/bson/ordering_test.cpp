/*
 * Builds key patterns field by field and checks which mask bits come out descending, including the
 * last permitted position and the failure one field beyond it.
 */
#include "telvo/bson/ordering.h"

#include <gtest/gtest.h>

#include <cmath>

#include "telvo/bson/bson_test_support.h"
#include "telvo/bson/bsonobjbuilder.h"

namespace telvo {
namespace {

TEST(OrderingTest, NegativeFieldsAreDescending) {
    BSONObjBuilder b;
    b.append("a", 1);
    b.append("b", -1);
    b.append("c", "hashed");
    b.append("d", -0.5);
    b.append("e", std::nan(""));
    b.append("f", BSONObj());
    const Ordering ordering = Ordering::fromKeyPattern(b.obj());
    const bool expected[] = {false, true, false, true, false, false};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(expected[i], ordering.isDescending(1u << i)) << i;
    // A mask may name several positions: 0b1010 holds 1 and 3, both descending, while 0b0101 holds
    // 0 and 2, both ascending.
    EXPECT_TRUE(ordering.isDescending(0b1010));
    EXPECT_FALSE(ordering.isDescending(0b0101));
}

TEST(OrderingTest, AtMost32Fields) {
    BSONObjBuilder b;
    // Only field 31 is negative, so the top bit of the mask must be set.
    for (int i = 0; i < 32; ++i)
        b.append(arrayIndexFieldName(i), i == 31 ? -1 : 1);
    const BSONObj thirtyTwo = b.snapshotView();
    EXPECT_TRUE(Ordering::fromKeyPattern(thirtyTwo).isDescending(1u << 31));
    // The 33rd field arrives at position 32 and is refused, whatever its direction.
    b.append("extra", 1);
    EXPECT_EQ(13103, bson_test::codeOf([&] { Ordering::fromKeyPattern(b.obj()); }));
    EXPECT_EQ("too many compound keys", bson_test::messageOf([&] {
                  BSONObjBuilder c;
                  for (int i = 0; i < 33; ++i)
                      c.append(arrayIndexFieldName(i), 1);
                  Ordering::fromKeyPattern(c.obj());
              }));
}

}  // namespace
}  // namespace telvo
