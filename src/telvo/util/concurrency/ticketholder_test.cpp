/*
 * Checks the ticket counts through taking, returning and resizing, including a refused resize and
 * a waiter that is let through by a larger total.
 */
#include "telvo/util/concurrency/ticketholder.h"

#include <gtest/gtest.h>

#include "telvo/platform/thread.h"

namespace telvo {
namespace {

TEST(TicketHolderTest, AcquireAndReleaseCountTickets) {
    TicketHolder holder(2);
    EXPECT_TRUE(holder.tryAcquire());
    EXPECT_TRUE(holder.tryAcquire());
    EXPECT_FALSE(holder.tryAcquire());
    EXPECT_EQ(2, holder.used());
    EXPECT_EQ(0, holder.available());
    holder.release();
    EXPECT_EQ(1, holder.used());
    EXPECT_EQ(2, holder.outof());
}

TEST(TicketHolderTest, ResizeKeepsTheTicketsInUse) {
    const struct {
        int newSize;
        bool resized;
        int outof;
        int available;
        const char* printed;
    } cases[] = {
        {6, true, 6, 2, ""},
        {4, true, 4, 0, ""},
        {30, true, 30, 26, ""},
        {3, false, 10, 6, "can't resize since we're using (4) more than newSize(3)\n"},
    };
    // Each case starts with 4 of 10 tickets taken, so a successful resize leaves newSize minus 4
    // available: 6 gives 2, and 4 gives 0. The refused 3 leaves 10 and 6 as they were.
    for (const auto& c : cases) {
        TicketHolder holder(10);
        for (int i = 0; i < 4; ++i)
            ASSERT_TRUE(holder.tryAcquire());
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.resized, holder.resize(c.newSize)) << c.newSize;
        EXPECT_EQ(c.printed, testing::internal::GetCapturedStdout()) << c.newSize;
        EXPECT_EQ(c.outof, holder.outof()) << c.newSize;
        EXPECT_EQ(c.available, holder.available()) << c.newSize;
        EXPECT_EQ(4, holder.used()) << c.newSize;
    }
}

TEST(TicketHolderTest, GrowingWakesAWaiter) {
    TicketHolder holder(1);
    ASSERT_TRUE(holder.tryAcquire());
    platform::Thread waiter = platform::startThread([&] { holder.waitForTicket(); });
    // The waiter may not be waiting yet; it then finds the new ticket at once. Either way it ends
    // up holding the second one.
    EXPECT_TRUE(holder.resize(2));
    waiter.join();
    EXPECT_EQ(2, holder.used());
}

}  // namespace
}  // namespace telvo
