/*
 * Runs the storageDetails command against small collections and compares its replies with figures
 * worked out from the records' own locations. Tests that need the command run their bodies through
 * expectInChild, because switching it on changes a global option and registers the command, which
 * would spoil the test that expects it to be absent. Inside, each first calls
 * startWithStorageDetails, then writes its data, then sends requests as JSON text. The damage test
 * also alters an extent in place and puts the saved bytes back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/commands/command_child_test_support.h"
#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/commands/commands.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/storage/extent.h"
#include "telvo/db/storage/extent_manager.h"
#include "telvo/db/storage/record.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/db/structure/catalog/namespace_index.h"
#include "telvo/util/options/server_options.h"

namespace telvo {
namespace {

using unittest::CommandTest;


// Adds to CommandTest the switch for the command, a writer of documents of even size, and access
// to a collection's first extent under the locks that needs.
class StorageDetailsTest : public CommandTest {
protected:
    // The option must be set before the initializers run, since the command's initializer reads it
    // once. Both effects last as long as the process, so call this within expectInChild.
    static void startWithStorageDetails() {
        serverGlobalParams.experimentalStorageDetails = true;
        unittest::runStartUpInitializers();
    }

    // count documents of about 200 bytes with object-id _ids, in one extent
    // of their own; answers their locations.
    std::vector<DiskLoc> writeDocuments(const std::string& ns, int count) {
        std::vector<BSONObj> docs;
        for (int i = 0; i < count; ++i) {
            BSONObjBuilder doc;
            OID id;
            // Made fresh for each document, so the ids carry the present time; the check of
            // characteristicAvg depends on that.
            id.init();
            doc.append("_id", id);
            doc.append("n", i);
            doc.append("pad", std::string(160, 'x'));
            docs.push_back(doc.obj());
        }
        return appendDocuments(ns, docs);
    }

    // Writes the first extent of ns through change.
    template <class Change>
    static void changeFirstExtent(const std::string& ns, Change change) {
        // The lock is taken before the context is opened and is held while change runs, so a
        // callback may write to the extent. Both are gone on return, before a test sends its next
        // command.
        Lock::GlobalWrite lk;
        Client::Context ctx(ns);
        ExtentManager& em = ctx.db()->getExtentManager();
        const DiskLoc first = ctx.db()->namespaceIndex().details(ns)->firstExtent();
        change(em, first, em.getExtent(first));
    }

    // Record locations are offsets in the file, while the command reports offsets in the extent;
    // subtracting this value converts one into the other. The callback changes nothing and just
    // notes the location.
    static long long extentOfs(const std::string& ns) {
        long long ofs = 0;
        changeFirstExtent(ns, [&](ExtentManager&, const DiskLoc& loc, Extent*) { ofs = loc.getOfs(); });
        return ofs;
    }
};

// Runs without a child and without the switch, so it sees the commands as a plain start leaves
// them.
TEST_F(StorageDetailsTest, WithoutTheSwitchThereIsNoSuchCommand) {
    EXPECT_EQ(nullptr, Command::findCommand("storageDetails"));
}

// The collection is sound throughout, so each refusal comes from the request itself. Messages are
// compared whole, which also pins the order of the checks: a range without an extent is refused
// for that reason before its bounds are looked at.
TEST_F(StorageDetailsTest, RequestsItCannotAnswerAreRefused) {
    unittest::expectInChild([&] {
        startWithStorageDetails();
        writeDocuments("test.c", 60);
        // Each entry pairs a request with its exact message. The figure 16384 is the length of the
        // one extent the 60 documents fill, so those entries depend on the count and size of the
        // documents written above.
        const struct {
            const char* request;
            const char* errmsg;
        } refusals[] = {
            {"{storageDetails: 'c'}", "no subcommand specified, use {analyze: 'diskStorage' | 'pagesInRAM'}"},
            {"{storageDetails: 'c', analyze: 1}",
             " is not a valid subcommand, use {analyze: 'diskStorage' | 'pagesInRAM'}"},
            {"{storageDetails: 'nothere', analyze: 'diskStorage'}", "ns not found"},
            {"{storageDetails: 'c', analyze: 'diskStorage', extent: 'x'}",
             "extent number must be a number, e.g. {..., extent: 3, ...}"},
            {"{storageDetails: 'c', analyze: 'diskStorage', extent: 5}", "extent 5 does not exist"},
            {"{storageDetails: 'c', analyze: 'diskStorage', extent: -1}", "extent -1 does not exist"},
            {"{storageDetails: 'c', analyze: 'diskStorage', range: [0, 100]}",
             "a range is only allowed when a single extent is requested, use {..., extent: _num, range: [_a, _b], "
             "...}"},
            {"{storageDetails: 'c', analyze: 'diskStorage', extent: 0, range: [0, 100, 200]}",
             "range must be an array with exactly two numeric elements"},
            {"{storageDetails: 'c', analyze: 'diskStorage', extent: 0, range: [0, 'x']}",
             "range must be an array with exactly two numeric elements"},
            {"{storageDetails: 'c', analyze: 'diskStorage', granularity: 'x'}", "granularity must be a number"},
            {"{storageDetails: 'c', analyze: 'diskStorage', numberOfSlices: 'x'}", "numberOfSlices must be a number"},
            // An empty or inverted range would divide by zero or count nonsense.
            {"{storageDetails: 'c', analyze: 'diskStorage', extent: 0, range: [500, 500]}",
             "range end must be greater than range start"},
            {"{storageDetails: 'c', analyze: 'pagesInRAM', extent: 0, range: [900, 100]}",
             "range end must be greater than range start"},
            {"{storageDetails: 'c', analyze: 'diskStorage', extent: 0, range: [900000, 1000000]}",
             "the range lies outside the extent of 16384 bytes"},
            // Each slice is an allocation: their number is capped.
            {"{storageDetails: 'c', analyze: 'diskStorage', numberOfSlices: 2000000000}",
             "numberOfSlices must be at most 10000"},
            {"{storageDetails: 'c', analyze: 'diskStorage', numberOfSlices: -4}", "numberOfSlices must not be negative"},
            {"{storageDetails: 'c', analyze: 'diskStorage', granularity: -4}", "granularity must not be negative"},
            {"{storageDetails: 'c', analyze: 'diskStorage', extent: 0, granularity: 1}",
             "granularity 1 would cut the extent into 16384 slices, more than 10000"},
        };
        for (const auto& refusal : refusals) {
            const BSONObj reply = run(refusal.request);
            EXPECT_EQ(0.0, reply.getField("ok").numberDouble()) << refusal.request;
            EXPECT_EQ(refusal.errmsg, reply.getField("errmsg").str()) << refusal.request;
        }
    });
}

// The range starts at 176, the size of the extent header, so no record begins before it and the
// cut falls at 1000, in the middle of the records. Its single slice has 1000 - 176 = 824 bytes.
TEST_F(StorageDetailsTest, ARangeCountsTheShareOfEachRecordInsideIt) {
    unittest::expectInChild([&] {
        startWithStorageDetails();
        const std::vector<DiskLoc> locs = writeDocuments("test.c", 60);
        const long long base = extentOfs("test.c");

        // The plain road: each record's overlap with [176, 1000) over its length.
        double expectedEntries = 0;
        long long expectedBytes = 0;
        for (std::size_t i = 0; i < locs.size(); ++i) {
            const long long ofs = locs[i].getOfs() - base;
            // A record's length is taken as the distance to the next one, which holds because the
            // documents were written one after another. The last has no successor; its length
            // comes out as 0, and the loop ends before dividing by it. With 60 documents of about
            // 200 bytes it lies far beyond offset 1000 and would add nothing.
            const long long next = i + 1 < locs.size() ? locs[i + 1].getOfs() - base : ofs;
            const long long length = next - ofs;
            if (i + 1 == locs.size())
                break;
            // The overlap of two half-open intervals, or 0 if they are apart: a record at [900,
            // 1100) would give 1000 - 900 = 100 bytes and half an entry.
            const long long overlap = std::max(0LL, std::min(ofs + length, 1000LL) - std::max(ofs, 176LL));
            expectedEntries += static_cast<double>(overlap) / length;
            expectedBytes += overlap;
        }
        const BSONObj reply = run("{storageDetails: 'c', analyze: 'diskStorage', extent: 0, range: [176, 1000]}");
        ASSERT_EQ(1.0, reply.getField("ok").numberDouble()) << reply;
        EXPECT_EQ(176, reply.getField("extentHeaderBytes").numberInt());
        EXPECT_EQ(16, reply.getField("recordHeaderBytes").numberInt());
        EXPECT_EQ(fromjson("{range: [176, 1000]}").firstElement().embeddedObject().toString(),
                  reply.getField("range").embeddedObject().toString());
        EXPECT_FALSE(reply.getField("isCapped").trueValue());
        EXPECT_EQ(824, reply.getField("onDiskBytes").numberLong());
        EXPECT_DOUBLE_EQ(expectedEntries, reply.getField("numEntries").numberDouble()) << reply;
        EXPECT_EQ(expectedBytes, reply.getField("recBytes").numberLong());
        // One slice is reported directly, without an array.
        EXPECT_FALSE(reply.hasFieldNamed("slices"));
    });
}

// Covers the three shapes of a reply: one extent cut by granularity, the whole collection cut by
// numberOfSlices, and the resident pages of one extent.
TEST_F(StorageDetailsTest, SlicesShareOutEveryRecordAndTheirTotalsCoverTheExtent) {
    unittest::expectInChild([&] {
        startWithStorageDetails();
        const std::vector<DiskLoc> locs = writeDocuments("test.c", 60);
        const BSONObj reply =
            run("{storageDetails: 'c', analyze: 'diskStorage', extent: 0, granularity: 3000, showRecords: true}");
        ASSERT_EQ(1.0, reply.getField("ok").numberDouble()) << reply;
        const std::vector<BSONElement> slices = unittest::elementsOf(reply.getField("slices").embeddedObject());
        ASSERT_EQ(6u, slices.size());  // 16384 bytes in slices of 3000
        EXPECT_EQ(3000, slices[0].embeddedObject().getField("onDiskBytes").numberLong());
        EXPECT_EQ(1384, slices[5].embeddedObject().getField("onDiskBytes").numberLong());
        double entries = 0;
        // Shares are fractions added up in floating point, so the sum is compared with a small
        // tolerance instead of exactly.
        for (const BSONElement& slice : slices)
            entries += slice.embeddedObject().getField("numEntries").numberDouble();
        EXPECT_NEAR(60.0, entries, 1e-9);  // a record across a boundary adds up to one
        EXPECT_NEAR(60.0, reply.getField("numEntries").numberDouble(), 1e-9);
        EXPECT_EQ(16384, reply.getField("onDiskBytes").numberLong());
        // Listed once each, although some records are counted in two slices.
        EXPECT_EQ(60u, unittest::elementsOf(reply.getField("records").embeddedObject()).size());
        // The object ids were made just now: their mean creation time is now.
        const double now = static_cast<double>(time(nullptr));
        // No characteristicField is given, so the default _id is used, whose value is the id's
        // creation time in seconds. The two minutes of tolerance allow for a slow run.
        EXPECT_NEAR(now, reply.getField("characteristicAvg").numberDouble(), 120);
        // The documents were appended at rising offsets, so none lies before its predecessor.
        EXPECT_EQ(0, reply.getField("outOfOrderRecs").numberDouble());

        // Without an extent the reply has one entry per extent, here a single one. The slicing
        // goes through a granularity of 16384 / 4 = 4096 and comes back to 4 slices.
        const BSONObj all = run("{storageDetails: 'c', analyze: 'diskStorage', numberOfSlices: 4}");
        ASSERT_EQ(1.0, all.getField("ok").numberDouble()) << all;
        const std::vector<BSONElement> extents = unittest::elementsOf(all.getField("extents").embeddedObject());
        ASSERT_EQ(1u, extents.size());
        EXPECT_EQ(4u, unittest::elementsOf(extents[0].embeddedObject().getField("slices").embeddedObject()).size());

        const BSONObj pages = run("{storageDetails: 'c', analyze: 'pagesInRAM', extent: 0, numberOfSlices: 2}");
        ASSERT_EQ(1.0, pages.getField("ok").numberDouble()) << pages;
        // The size here leaves out the 176 bytes of the header, unlike the 16384 reported by
        // diskStorage.
        EXPECT_EQ(16384 - 176, pages.getField("onDiskBytes").numberInt());
        EXPECT_EQ(8192, pages.getField("sliceBytes").numberInt());
        EXPECT_EQ(2u, unittest::elementsOf(pages.getField("slices").embeddedObject()).size());
        // How many pages are resident is up to the system, so nothing beyond the bounds of a share
        // can be expected.
        const double inMem = pages.getField("inMem").numberDouble();
        EXPECT_TRUE(inMem >= 0 && inMem <= 1) << pages;
    });
}

// A plain and a capped collection with one document each, so that their replies differ by the
// treatment of free records.
TEST_F(StorageDetailsTest, FreeRecordsAreCountedPerBucketExceptInCappedCollections) {
    unittest::expectInChild([&] {
        startWithStorageDetails();
        DBDirectClient client(DirectPrivilege::kInternal);
        client.insert("test.plain", fromjson("{_id: 1}"));
        {
            // The braces release the lock and the context before the client inserts into the new
            // collection.
            Lock::GlobalWrite lk;
            Client::Context ctx("test.capped");
            const BSONObj options = fromjson("{capped: true, size: 8192}");
            ASSERT_TRUE(ctx.db()->createCollection("test.capped", true, &options));
        }
        client.insert("test.capped", fromjson("{_id: 1}"));

        const BSONObj plain = run("{storageDetails: 'plain', analyze: 'diskStorage', extent: 0}");
        ASSERT_EQ(1.0, plain.getField("ok").numberDouble()) << plain;
        // The space left over in the extent hangs on some free list. Which one depends on its
        // size, so the test adds up the buckets instead of naming one.
        double free = 0;
        for (const BSONElement& bucket : unittest::elementsOf(plain.getField("freeRecsPerBucket").embeddedObject()))
            free += bucket.numberDouble();
        EXPECT_GT(free, 0) << plain;
        EXPECT_EQ(19u, unittest::elementsOf(plain.getField("freeRecsPerBucket").embeddedObject()).size());

        const BSONObj capped = run("{storageDetails: 'capped', analyze: 'diskStorage', extent: 0, showRecords: 1}");
        ASSERT_EQ(1.0, capped.getField("ok").numberDouble()) << capped;
        EXPECT_TRUE(capped.getField("isCapped").trueValue());
        // For a capped collection the lists are not walked: the counts are missing altogether,
        // while the array asked for by showRecords is there but empty.
        EXPECT_FALSE(capped.hasFieldNamed("freeRecsPerBucket"));
        EXPECT_TRUE(capped.getField("deletedRecords").embeddedObject().isEmpty());
    });
}

// Extents and records come from the data files: damage is an error naming
// the file, never a walk without end or a read outside the file.
TEST_F(StorageDetailsTest, DamagedExtentsAndRecordsAreErrorsNamingTheDataFile) {
    unittest::expectInChild([&] {
        startWithStorageDetails();
        writeDocuments("test.c", 10);
        // Each damage is one stored field overwritten, in the extent's header or in its first
        // record, with the part of the message that must result.
        const struct {
            const char* what;
            std::function<void(ExtentManager&, const DiskLoc&, Extent*)> change;
            const char* problem;
        } damages[] = {
            {"a record chain that loops",
             [](ExtentManager& em, const DiskLoc&, Extent* e) {
                 // The first record becomes its own successor, so each step of the walk finds a
                 // valid record and nothing but the bound on the number of records can end it.
                 em.recordFor(e->firstRecord)->nextOfs() = e->firstRecord.getOfs();
             },
             "longer than the extent can hold"},
            {"a record past the file",
             [](ExtentManager& em, const DiskLoc&, Extent* e) { em.recordFor(e->firstRecord)->nextOfs() = 0x7ffffff0; },
             "outside the file"},
            {"an extent longer than the file", [](ExtentManager&, const DiskLoc&, Extent* e) { e->length = 0x7ffff000; },
             "does not fit the file"},
            {"an extent chain that loops", [](ExtentManager&, const DiskLoc& loc, Extent* e) { e->xnext = loc; },
             "the extent chain returns to"},
        };
        for (const auto& d : damages) {
            // Holds the extent's header and the 4096 bytes after it, which takes in the first
            // record and so whatever the changes above overwrite.
            std::vector<char> saved(Extent::HeaderSize + 4096);
            // Saving and damaging happen under one lock, with the copy first; the other order
            // would save the damage.
            changeFirstExtent("test.c", [&](ExtentManager& em, const DiskLoc& loc, Extent* e) {
                std::memcpy(saved.data(), static_cast<void*>(e), saved.size());
                d.change(em, loc, e);
            });
            const BSONObj reply = run("{storageDetails: 'c', analyze: 'diskStorage', extent: 0}");
            EXPECT_EQ(0.0, reply.getField("ok").numberDouble()) << d.what;
            const std::string errmsg = reply.getField("errmsg").str();
            EXPECT_NE(std::string::npos, errmsg.find(d.problem)) << d.what << ": " << reply;
            // The message has to name the data file, here the first one of the database test.
            EXPECT_NE(std::string::npos, errmsg.find("test.0")) << d.what << ": " << reply;
            // The restoring comes before the next round, so the damages do not pile up and each
            // message has a single cause.
            changeFirstExtent("test.c", [&](ExtentManager&, const DiskLoc&, Extent* e) {
                std::memcpy(static_cast<void*>(e), saved.data(), saved.size());
            });
            // Shows that the bytes were put back in full and that a failed request leaves the
            // command usable.
            EXPECT_EQ(1.0, run("{storageDetails: 'c', analyze: 'diskStorage', extent: 0}").getField("ok").numberDouble())
                << d.what;
        }
    });
}

}  // namespace
}  // namespace telvo
