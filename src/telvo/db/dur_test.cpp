/*
 * Checks the durability interface in its non-durable form: write declarations hand back the
 * pointer they were given and some of them mark the client record, while commit calls answer
 * false. The fixture attaches a client record to the test thread and detaches it afterwards,
 * because writingPtr throws on a thread that has none.
 */
#include "telvo/db/dur.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "telvo/db/client.h"
#include "telvo/util/assert_util.h"

namespace telvo {
namespace {

class NonDurableTest : public ::testing::Test {
protected:
    void SetUp() override {
        Client::initThread("durtest");
    }
    void TearDown() override {
        Client::detachThread(std::string());
    }
};

TEST_F(NonDurableTest, DeclarationsPassThroughAndMarkTheClient) {
    dur::DurableInterface& d = dur::instance();
    EXPECT_FALSE(d.isDurable());
    char bytes[64];
    EXPECT_FALSE(cc().writtenThisPass());
    EXPECT_EQ(d.writingAtOffset(bytes, 8, 4), bytes);
    EXPECT_EQ(d.writingRangesAtOffsets(bytes, {{0, 8}, {16, 4}}), bytes);
    EXPECT_EQ(d.writingRangesAtOffsets(bytes, {}), bytes);
    EXPECT_FALSE(cc().writtenThisPass());
    // The mark is cleared before each call, so each length has to set it anew, zero included; the
    // offset and range declarations above leave it unset.
    for (unsigned length : {0u, 1u, 64u}) {
        cc().clearWrittenThisPass();
        EXPECT_EQ(d.writingPtr(bytes, length), bytes);
        EXPECT_TRUE(cc().writtenThisPass());
    }
    cc().clearWrittenThisPass();
    d.declareWriteIntent(bytes, 4);
    EXPECT_TRUE(cc().writtenThisPass());
    int* typed = d.writing(reinterpret_cast<int*>(bytes));
    EXPECT_EQ(static_cast<void*>(typed), static_cast<void*>(bytes));
}

TEST_F(NonDurableTest, NothingIsEverCommitted) {
    dur::DurableInterface& d = dur::instance();
    EXPECT_FALSE(d.awaitCommit());
    EXPECT_FALSE(d.commitNow());
    EXPECT_FALSE(d.commitIfNeeded());
    EXPECT_FALSE(d.commitIfNeeded(true));
    EXPECT_FALSE(d.aCommitIsNeeded());
    d.createdFile("x.0", 1 << 20);
    d.syncDataAndTruncateJournal();
    EXPECT_EQ(&getDur(), &d);
}

TEST(NonDurable, DeclaringNeedsAClientRecord) {
    // A fresh thread has no client record, whatever was attached to the main one.
    std::thread([] {
        char byte;
        EXPECT_THROW(dur::instance().writingPtr(&byte, 1), AssertionException);
    }).join();
}

}  // namespace
}  // namespace telvo
