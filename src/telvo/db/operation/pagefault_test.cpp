/*
 * Drives the section, the suspending scope and the exception through the calling thread's client,
 * mostly by asking whether a fault may be thrown now. The fixture supplies the client and a fake
 * record. Apart from the retry-loop test, which really throws, faults are just constructed, since
 * construction alone runs the permission check and counts the lap.
 */
#include "telvo/db/operation/pagefault.h"

#include <gtest/gtest.h>

#include <cstring>

#include "telvo/db/operation/client.h"
#include "telvo/db/operation/concurrency_test_support.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/storage/record.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/log_level.h"
#include "telvo/unittest/verify_failure.h"
#include "telvo/util/mmap.h"

namespace telvo {
namespace {

// Bytes laid out as a stored record: a 32-byte record with its header.
struct FakeRecord {
    FakeRecord() {
        // The length, 32, goes into the leading bytes; everything after it stays zero.
        const int length = sizeof(bytes);
        std::memcpy(bytes, &length, sizeof(length));
    }
    const Record* record() const {
        return reinterpret_cast<const Record*>(bytes);
    }
    alignas(8) char bytes[32] = {};
};

class PageFaultTest : public ::testing::Test {
protected:
    bool allowed() {
        return cc().allowedToThrowPageFaultException();
    }
    void fault() {
        PageFaultException e(_record.record());
        (void)e;
    }

    unittest::ClientScope _client;
    FakeRecord _record;
};

TEST_F(PageFaultTest, OutsideASectionNothingMayBeThrown) {
    EXPECT_FALSE(allowed());
    EXPECT_TRUE(unittest::failsVerify([&] { fault(); }, "cc().allowedToThrowPageFaultException()"));
}

TEST_F(PageFaultTest, ASectionMadeUnderALockNeverAllowsAThrow) {
    Lock::DBRead lk("test");
    PageFaultRetryableSection section;
    EXPECT_EQ(cc().getPageFaultRetryableSection(), nullptr);
    EXPECT_FALSE(allowed());
}

TEST_F(PageFaultTest, TheHundredAndFirstThrowIsRefused) {
    PageFaultRetryableSection section;
    EXPECT_EQ(cc().getPageFaultRetryableSection(), &section);
    // Laps 0 to 99 each pass the check before they count, which brings the section to 100; the
    // next construction has to fail.
    for (unsigned i = 0; i < PageFaultRetryableSection::kMaxLaps; ++i) {
        ASSERT_TRUE(allowed()) << "lap " << i;
        fault();
    }
    EXPECT_EQ(section.laps(), 100u);
    EXPECT_FALSE(allowed());
    EXPECT_TRUE(unittest::failsVerify([&] { fault(); }, "cc().allowedToThrowPageFaultException()"));
}

TEST_F(PageFaultTest, AWriteInThisPassStopsFaultsUntilTheNextSection) {
    {
        PageFaultRetryableSection section;
        cc().writeHappened();
        EXPECT_FALSE(allowed());
    }
    // The first section must have ended before this one starts, since two cannot be active
    // together. The new constructor clears the write mark.
    PageFaultRetryableSection next;
    EXPECT_TRUE(allowed());
}

TEST_F(PageFaultTest, AYieldedOperationThrowsNoFaults) {
    PageFaultRetryableSection section;
    ASSERT_NE(cc().curop(), nullptr);
    cc().curop()->yielded();
    EXPECT_FALSE(allowed());
}

TEST_F(PageFaultTest, SectionsDoNotNest) {
    PageFaultRetryableSection section;
    EXPECT_TRUE(unittest::failsVerify([] { PageFaultRetryableSection inner; },
                                      "cc()._pageFaultRetryableSection == 0"));
}

TEST_F(PageFaultTest, ASuspendingScopeRestoresTheSection) {
    PageFaultRetryableSection section;
    {
        NoPageFaultsAllowed suspended;
        EXPECT_FALSE(allowed());
    }
    EXPECT_TRUE(allowed());
}

TEST_F(PageFaultTest, TheRetryLoopRunsTheOperationAgainWithoutTheLock) {
    PageFaultRetryableSection section;
    int passes = 0;
    while (true) {
        try {
            Lock::DBWrite lk("test.c");
            // Pass 1 throws while holding the lock and pass 2 reaches the break, so passes ends at
            // 2 with one lap counted.
            if (++passes == 1)
                throw PageFaultException(_record.record());
            EXPECT_TRUE(Lock::isWriteLocked("test.c"));
            break;
        } catch (PageFaultException& e) {
            // The lock object was destroyed during unwinding, before the handler's body runs.
            EXPECT_EQ(Lock::isLocked(), 0);
            e.touch();
        }
    }
    EXPECT_EQ(passes, 2);
    EXPECT_EQ(section.laps(), 1u);
}

TEST_F(PageFaultTest, TouchAfterTheMappedFilesChangedTouchesNothing) {
    // touch reports a changed era at level 2, so the capture below depends on this setting.
    unittest::LogLevel level(2);
    PageFaultRetryableSection section;
    // Taking and dropping the exclusive lock below changes the era, so this exception is stale,
    // while the one built afterwards matches and adds no second line.
    PageFaultException oldEra(_record.record());
    { MappedFilesExclusiveLock remap; }
    unittest::LogCapture logs;
    oldEra.touch();
    EXPECT_EQ(logs.count("era changed"), 1);
    PageFaultException current(_record.record());
    current.touch();
    EXPECT_EQ(logs.count("era changed"), 1);
}

TEST_F(PageFaultTest, TouchUnderALockWarns) {
    PageFaultRetryableSection section;
    PageFaultException e(_record.record());
    unittest::LogCapture logs;
    // The lock comes last: a section made under it would be inactive, and constructing the
    // exception would then fail its check.
    Lock::DBRead lk("test");
    e.touch();
    EXPECT_EQ(logs.count("PageFaultException::touch happening with a lock"), 1);
}

}  // namespace
}  // namespace telvo
