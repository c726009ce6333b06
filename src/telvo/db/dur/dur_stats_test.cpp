/*
 * Checks the figures the journal reports about itself: the status document, the switch that leaves
 * it out, the rotation of intervals and the text line. The document tests fill an interval by hand
 * and compare its bytes with a document built here, so a changed field order or number type fails
 * as well as a wrong value. The fixture puts the process-wide settings back after each test. The
 * rotation test passes its own clock readings, so it never waits.
 */
#include "telvo/db/dur/dur_stats.h"

#include <gtest/gtest.h>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/storage/storage_options.h"

namespace telvo {
namespace {

using dur::JournalStats;

struct ExpectedInterval {
    int commits;
    double journaledMB;
    double writeToDataFilesMB;
    double compression;
    int commitsInWriteLock;
    int earlyCommits;
    int stepMillis[5];  // dt and the four steps
    int commitIntervalMs;  // 0: no field
};

// Appends in the order that asObj() must follow, with int for counts and times and double for the
// other figures, since binaryEqual() compares the encoded bytes.
BSONObj expectedDocument(const ExpectedInterval& e) {
    BSONObjBuilder timeMs;
    const char* const steps[] = {"dt", "prepLogBuffer", "writeToJournal", "writeToDataFiles", "remapPrivateView"};
    for (int k = 0; k < 5; ++k)
        timeMs.append(steps[k], e.stepMillis[k]);
    BSONObjBuilder b;
    b.append("commits", e.commits);
    b.append("journaledMB", e.journaledMB);
    b.append("writeToDataFilesMB", e.writeToDataFilesMB);
    b.append("compression", e.compression);
    b.append("commitsInWriteLock", e.commitsInWriteLock);
    b.append("earlyCommits", e.earlyCommits);
    b.append("timeMs", timeMs.obj());
    if (e.commitIntervalMs != 0)
        b.append("journalCommitIntervalMs", e.commitIntervalMs);
    return b.obj();
}

// Restores the settings the "dur" document reads.
class DurStatsTest : public ::testing::Test {
protected:
    void SetUp() override {
        _savedDur = storageGlobalParams.dur;
        _savedInterval = getJournalCommitInterval();
        // Zero keeps the optional field out until a test sets an interval itself.
        setJournalCommitInterval(0);
    }
    void TearDown() override {
        storageGlobalParams.dur = _savedDur;
        setJournalCommitInterval(_savedInterval);
    }

private:
    bool _savedDur = true;
    unsigned _savedInterval = 0;
};

TEST_F(DurStatsTest, TheDocumentHoldsTheFieldsInOrder) {
    JournalStats::Interval i;
    i._commits = 7;
    i._earlyCommits = 2;
    i._journaledBytes = 2500000;
    i._uncompressedBytes = 9999999;
    i._writeToDataFilesBytes = 1500000;
    i._commitsInWriteLock = 3;
    i._dtMillis = 3012;
    i._prepLogBufferMicros = 999;
    i._writeToJournalMicros = 4999;
    i._writeToDataFilesMicros = 12000;
    i._remapPrivateViewMicros = 1001;

    // Step times are cut to whole milliseconds: 999 gives 0, 4999 gives 4. Compression must be
    // exactly 0.25, while 2500000 / 9999999 is slightly more.
    const BSONObj expected = expectedDocument({7, 2.5, 1.5, 0.25, 3, 2, {3012, 0, 4, 12, 1}, 0});
    const BSONObj doc = i.asObj();
    EXPECT_TRUE(doc.binaryEqual(expected)) << doc.toString();
}

TEST_F(DurStatsTest, AnEmptyIntervalAndTheCommitInterval) {
    const JournalStats::Interval i;
    EXPECT_EQ(i.asObj().getField("compression").numberDouble(), 0.0);
    EXPECT_FALSE(i.asObj().hasFieldNamed("journalCommitIntervalMs"));

    // The same interval object now yields the extra field, so the setting is read when the
    // document is built.
    setJournalCommitInterval(50);
    const BSONObj expected = expectedDocument({0, 0.0, 0.0, 0.0, 0, 0, {0, 0, 0, 0, 0}, 50});
    const BSONObj doc = i.asObj();
    EXPECT_TRUE(doc.binaryEqual(expected)) << doc.toString();
}

TEST_F(DurStatsTest, TheSectionIsEmptyWithJournalingOff) {
    storageGlobalParams.dur = false;
    EXPECT_TRUE(dur::durServerStatusSection().isEmpty());
    storageGlobalParams.dur = true;
    EXPECT_TRUE(dur::durServerStatusSection().hasFieldNamed("commits"));
}

TEST(JournalStatsRotation, ClosesAnIntervalOnlyWhenItIsDue) {
    JournalStats stats;
    stats.current()._commits = 5;
    stats.rotate(2'000'000);
    EXPECT_EQ(stats.current()._commits, 5u);

    // Exactly 3,000,000 microseconds since the starting point of 0 is already due.
    stats.rotate(3'000'000);
    EXPECT_EQ(stats.lastInterval()._commits, 5u);
    EXPECT_EQ(stats.lastInterval()._dtMillis, 3000u);
    EXPECT_EQ(stats.current()._commits, 0u);

    // Too soon after the last rotation.
    stats.current()._commits = 1;
    // Only 2.9 seconds after the rotation at 3.0, and this refused call does not move the starting
    // point: the next interval measures 6.5 - 3.0 = 3.5 seconds.
    stats.rotate(5'900'000);
    EXPECT_EQ(stats.current()._commits, 1u);

    // The record that becomes current again starts from zero.
    stats.rotate(6'500'000);
    EXPECT_EQ(stats.lastInterval()._commits, 1u);
    EXPECT_EQ(stats.lastInterval()._dtMillis, 3500u);
    // This record last held 5 commits and a length of 3000.
    EXPECT_EQ(stats.current()._commits, 0u);
    EXPECT_EQ(stats.current()._dtMillis, 0u);

    stats._intervalMicros = 0;
    stats.current()._commits = 4;
    stats.rotate(100'000'000);
    EXPECT_EQ(stats.current()._commits, 4u);
}

TEST(JournalStatsText, OneLineUnderItsHeader) {
    JournalStats::Interval i;
    i._commits = 3;
    i._journaledBytes = 1234567;
    i._writeToJournalMicros = 2500;
    // 1234567 bytes print as 1.23, and 2500 microseconds as 2.
    EXPECT_EQ(i.asText(), "3\t1.23\t0.00\t0\t0\t0\t2\t0\t0");
    EXPECT_EQ(JournalStats::textHeader(), "cmts  jrnMB\twrDFMB\tcIWLk\tearly\tprpLgB  wrToJ\twrToDF\trmpPrVw");
}

}  // namespace
}  // namespace telvo
