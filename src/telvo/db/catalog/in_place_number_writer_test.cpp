/*
 * Writes numbers into small documents held in memory and reads them back through the same BSONObj,
 * which sees the change because the writer works on the document's own bytes. The cases cover
 * conversion to int, each supported type, and refusal of a wrong type.
 */
#include "telvo/db/catalog/in_place_number_writer.h"

#include <gtest/gtest.h>

#include <cmath>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/operation/client.h"
#include "telvo/unittest/verify_failure.h"

namespace telvo {
namespace {

class InPlaceNumberWriterTest : public ::testing::Test {
protected:
    // The writer goes through the journal interface, so each test runs on a thread with a Client,
    // detached again afterwards.
    void SetUp() override {
        Client::initThread("numberwriter");
    }
    void TearDown() override {
        Client::detachThread(std::string());
    }

    // A document {before: "x", n: <value>, after: true} built by fill.
    template <class Fill>
    static BSONObj document(Fill fill) {
        // The fields on both sides of n are there to reveal a write that strays beyond the
        // number's bytes.
        BSONObjBuilder b;
        b.append("before", "x");
        fill(b);
        b.append("after", true);
        return b.obj();
    }
};

TEST_F(InPlaceNumberWriterTest, IntElementTakesTruncatedDoubles) {
    const struct {
        double value;
        // The minimum is spelled -2147483647 - 1 because 2147483648 does not fit an int before the
        // minus sign applies. 3e10 and NAN both end there, while 7.9 and -7.9 lose their fraction
        // toward zero.
        int stored;
    } cases[] = {{7.9, 7}, {-7.9, -7}, {3e10, -2147483647 - 1}, {NAN, -2147483647 - 1}, {2147483647.0, 2147483647}};
    for (const auto& c : cases) {
        BSONObj doc = document([](BSONObjBuilder& b) { b.append("n", 1); });
        const int size = doc.objsize();
        InPlaceNumberWriter(doc.getField("n")).writeNumber(c.value);
        EXPECT_EQ(doc.getField("n").type(), NumberInt) << c.value;
        EXPECT_EQ(doc.getField("n").numberInt(), c.stored) << c.value;
        EXPECT_EQ(doc.objsize(), size);
        EXPECT_STREQ(doc.getField("before").valuestr(), "x");
        EXPECT_TRUE(doc.getField("after").boolean());
    }
}

TEST_F(InPlaceNumberWriterTest, DoubleAndLongElementsKeepTheirType) {
    BSONObj doubles = document([](BSONObjBuilder& b) { b.append("n", 1.0); });
    InPlaceNumberWriter(doubles.getField("n")).writeNumber(5.5);
    EXPECT_EQ(doubles.getField("n").numberDouble(), 5.5);

    BSONObj longs = document([](BSONObjBuilder& b) { b.append("n", 1LL); });
    // 1LL << 40 does not fit in 32 bits, so a write of only four bytes would show.
    InPlaceNumberWriter(longs.getField("n")).writeLong(1LL << 40);
    EXPECT_EQ(longs.getField("n").type(), NumberLong);
    EXPECT_EQ(longs.getField("n").numberLong(), 1LL << 40);

    BSONObj ints = document([](BSONObjBuilder& b) { b.append("n", 1); });
    InPlaceNumberWriter(ints.getField("n")).writeInt(-12);
    EXPECT_EQ(ints.getField("n").numberInt(), -12);
}

TEST_F(InPlaceNumberWriterTest, WrongTypeFailsAndWritesNothing) {
    BSONObj doc = document([](BSONObjBuilder& b) { b.append("n", 9); });
    // A long takes eight bytes and this element has four, so the type check must come before the
    // write or the next field would be overwritten.
    EXPECT_THROW(InPlaceNumberWriter(doc.getField("n")).writeLong(5), AssertionException);
    EXPECT_EQ(doc.getField("n").numberInt(), 9);

    BSONObj text = document([](BSONObjBuilder& b) { b.append("n", "s"); });
    EXPECT_THROW(InPlaceNumberWriter(text.getField("n")).writeNumber(1), AssertionException);
    EXPECT_STREQ(text.getField("n").valuestr(), "s");
}

}  // namespace
}  // namespace telvo
