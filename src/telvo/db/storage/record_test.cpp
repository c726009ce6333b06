/*
 * Lays the record headers over plain byte arrays to check their layout, and uses pages of a file
 * that was never read to check the residency estimate and its counters. The counters are
 * process-wide, so the tests compare them with values taken beforehand instead of with fixed
 * numbers.
 */
#include "telvo/db/storage/record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/storage/durable_mapped_file.h"
#include "telvo/unittest/storage_fixture.h"

namespace telvo {
namespace {

using RecordTest = unittest::StorageTest;

TEST_F(RecordTest, HeadersAreReadInPlace) {
    // Little-endian numbers: 00 20 00 00 is 0x2000, or 8192, four ff bytes are -1, and 10 30 00 00
    // is 0x3010. The length 0x20 is 32, which leaves 16 bytes net of the header.
    alignas(8) unsigned char bytes[32] = {
        0x20, 0, 0, 0,  0x00, 0x20, 0, 0,  0xff, 0xff, 0xff, 0xff,  0x10, 0x30, 0, 0,
        'd', 'a', 't', 'a',
    };
    const Record* r = reinterpret_cast<const Record*>(bytes);
    EXPECT_EQ(r->lengthWithHeaders(), 32);
    EXPECT_EQ(r->extentOfs(), 8192);
    EXPECT_EQ(r->nextOfs(), -1);
    EXPECT_EQ(r->prevOfs(), 0x3010);
    EXPECT_EQ(r->netLength(), 16);
    EXPECT_EQ(std::string(r->data(), 4), "data");

    const DeletedRecord* d = reinterpret_cast<const DeletedRecord*>(bytes);
    EXPECT_EQ(d->lengthWithHeaders(), 32);
    EXPECT_EQ(d->extentOfs(), 8192);
    // The bytes that are nextOfs and prevOfs in a record form the DiskLoc of a free block.
    EXPECT_EQ(d->nextDeleted(), DiskLoc(-1, 0x3010));
}

TEST_F(RecordTest, TheDocumentFollowsTheHeader) {
    BSONObjBuilder b;
    b.append("a", 1);
    const BSONObj doc = b.obj();
    alignas(8) char bytes[64] = {};
    const int length = Record::HeaderSize + doc.objsize();
    // Only the length is filled in; touch needs it to be above 16 before it reads a data byte.
    std::memcpy(bytes, &length, 4);
    std::memcpy(bytes + Record::HeaderSize, doc.bytes(), doc.objsize());
    const Record* r = reinterpret_cast<const Record*>(bytes);
    EXPECT_TRUE(r->toObject().binaryEqual(doc));
    r->touch();
}

TEST_F(RecordTest, AnUnseenPageIsCountedButNotRetried) {
    // Pages of a file that were never read are not resident.
    const std::string path = dir.file("cold.0");
    {
        std::ofstream(path, std::ios::binary).close();
        // Growing the file writes no data, so its bytes read as zero; the length of 0 expected
        // below comes from that.
        std::filesystem::resize_file(path, 1 << 20);
    }
    Lock::GlobalWrite lk;
    DurableMappedFile mmf;
    ASSERT_TRUE(mmf.open(path, false));
    const char* view = static_cast<const char*>(mmf.privateView());
    const Record* cold = reinterpret_cast<const Record*>(view + 512 * 1024);

    const long long notInMemory = recordCounters.accessesNotInMemory.load();
    const long long thrown = recordCounters.pageFaultExceptionsThrown.load();
    EXPECT_FALSE(cold->likelyResident());
    EXPECT_TRUE(cold->likelyResident());  // the thread remembers it now

    // A second page is needed because the first is now remembered and would not be counted.
    // likelyResident counts nothing, so the one added access is the read below.
    const Record* colder = reinterpret_cast<const Record*>(view + 768 * 1024);
    EXPECT_EQ(colder->lengthWithHeaders(), 0);
    EXPECT_EQ(recordCounters.accessesNotInMemory.load(), notInMemory + 1);
    EXPECT_EQ(recordCounters.pageFaultExceptionsThrown.load(), thrown);

    BSONObjBuilder b;
    recordCounters.append(b);
    const BSONObj counters = b.obj();
    EXPECT_EQ(counters.getField("accessesNotInMemory").numberLong(), notInMemory + 1);
    EXPECT_TRUE(counters.hasFieldNamed("pageFaultExceptionsThrown"));
}

TEST_F(RecordTest, ResidentMemoryIsReportedResident) {
    alignas(4096) static char page[4096];
    page[0] = 1;
    // A new thread has made no checks of its own that could answer for the page.
    std::thread([] { EXPECT_TRUE(Record::blockLikelyInMemory(page)); }).join();
}

}  // namespace
}  // namespace telvo
