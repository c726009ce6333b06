/*
 * Checks the size arithmetic of extents, then their stored form, by running the extent code over a
 * byte vector that stands for one region of a data file. The size tests need no memory but depend
 * on storageGlobalParams.smallfiles, so each sets it before it asks. The other tests carve a
 * block, let init write the header into it and compare raw integers, links, texts or record
 * pointers with fixed values. File offsets and buffer positions differ by the offset given to
 * carve, so init must be given the same one.
 */
#include "telvo/db/storage/extent.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <vector>

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/storage/extent_manager.h"
#include "telvo/db/storage/record.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/unittest/storage_fixture.h"
#include "telvo/unittest/verify_failure.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

constexpr int kOneMB = 1024 * 1024;

// Extents laid over plain memory, as if at `offset` of data file `fileNo`.
class ExtentTest : public unittest::StorageTest {
protected:
    Extent* carve(int length, int offset = 8192) {
        // The filler is nonzero, so a header field left unwritten cannot pass for a zero or a null
        // link. Each call refills the vector and may move it, so a pointer from an earlier carve
        // must not be used afterwards.
        _memory.assign(static_cast<std::size_t>(length) + 8, 0x55);
        Extent* e = reinterpret_cast<Extent*>(_memory.data());
        _offset = offset;
        return e;
    }
    int readInt(std::size_t at) const {
        int value;
        std::memcpy(&value, _memory.data() + at, sizeof(value));
        return value;
    }
    // Position in the memory of a file offset.
    std::size_t at(int fileOffset) const {
        return static_cast<std::size_t>(fileOffset - _offset);
    }

    std::vector<char> _memory;
    int _offset = 0;
};

TEST_F(ExtentTest, SizesOfFirstExtents) {
    storageGlobalParams.smallfiles = false;
    struct Case {
        int recordLength;
        int expected;
    };
    // The expected sizes fit 64 records below a length of 1000 and 16 from there on, rounded up to
    // 4096: 999 * 64 = 63936 gives 65536, but 1000 * 16 = 16000 gives only 16384.
    const Case cases[] = {{10, 4096}, {64, 4096}, {128, 8192}, {999, 65536}, {1000, 16384}};
    for (const Case& c : cases)
        EXPECT_EQ(Extent::initialSize(c.recordLength), c.expected) << c.recordLength;
    EXPECT_EQ(Extent::maxSize(), 2146426864);
    storageGlobalParams.smallfiles = true;
    EXPECT_EQ(Extent::maxSize(), 536600560);
}

TEST_F(ExtentTest, SizesOfFollowingExtents) {
    storageGlobalParams.smallfiles = false;
    struct Case {
        int lastExtentLength;
        int expected;
    };
    // Up to 3999999 the expected growth is fourfold, from 4000000 it is 1.35 times, rounded up to
    // 4096: 4000000 becomes 5400000, then 5402624. The last case would reach 2160000000, more than
    // a 32-bit int holds, and must end at the maximum size.
    const Case cases[] = {
        {1000000, 4001792},   {3999999, 16003072},   {4000000, 5402624},
        {10000000, 13500416}, {1600000000, 2146426864},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Extent::followupSize(100, c.lastExtentLength), c.expected) << c.lastExtentLength;
}

TEST_F(ExtentTest, QuantizedSizesAreWholePagesWithinTheLimits) {
    storageGlobalParams.smallfiles = false;
    struct Case {
        int size;
        int expected;
    };
    // The maximum is no multiple of 4096: rounding 2146426000 up gives 2146426880, 16 bytes too
    // many, so the result is cut to 2146426864. A request above the maximum is refused, not cut.
    const Case cases[] = {{2146426864, 2146426864}, {2146426000, 2146426864}, {1, 4096}, {4097, 8192}};
    for (const Case& c : cases)
        EXPECT_EQ(ExtentManager::quantizeExtentSize(c.size), c.expected) << c.size;
    EXPECT_TRUE(unittest::failsVerify([] { ExtentManager::quantizeExtentSize(2146426865); },
                                      "size <= Extent::maxSize()"));
}

TEST_F(ExtentTest, InitLaysOutTheHeaderAndOneFreeBlock) {
    struct Case {
        const char* ns;
        int length;
        bool capped;
        int freeOffset;
        int freeLength;
    };
    // The free block normally follows the 176-byte header: 8192 + 176 = 8368, with 1048576 - 176 =
    // 1048400 bytes left. For the '$' name in a large uncapped extent it starts a whole page in,
    // at 12288; a capped extent or one of 16384 bytes gives up no page for this.
    const Case cases[] = {
        {"test.c.$_id_", kOneMB, false, 12288, 1044480},
        {"test.c", kOneMB, false, 8368, 1048400},
        {"test.c.$_id_", kOneMB, true, 8368, 1048400},
        {"test.c.$_id_", 16384, false, 8368, 16208},
    };
    for (const Case& c : cases) {
        Extent* e = carve(c.length);
        const DiskLoc freeBlock = e->init(c.ns, c.length, 2, 8192, c.capped);
        EXPECT_EQ(freeBlock, DiskLoc(2, c.freeOffset)) << c.ns << " " << c.length;

        // The stored header, byte by byte.
        const unsigned char magic[4] = {0x44, 0x43, 0x42, 0x41};
        EXPECT_EQ(std::memcmp(_memory.data(), magic, 4), 0);
        EXPECT_EQ(readInt(4), 2);
        EXPECT_EQ(readInt(8), 8192);
        EXPECT_EQ(readInt(12), -1);  // xnext null
        EXPECT_EQ(readInt(20), -1);  // xprev null
        EXPECT_EQ(std::string(_memory.data() + 28), c.ns);
        EXPECT_EQ(_memory[28 + 127], 0);
        EXPECT_EQ(readInt(156), c.length);
        EXPECT_EQ(readInt(160), -1);  // firstRecord null
        EXPECT_EQ(readInt(168), -1);  // lastRecord null

        // The free block's header.
        EXPECT_EQ(readInt(at(c.freeOffset)), c.freeLength);
        EXPECT_EQ(readInt(at(c.freeOffset) + 4), 8192);
        EXPECT_EQ(readInt(at(c.freeOffset) + 8), -1);
        EXPECT_EQ(readInt(at(c.freeOffset) + 12), 0);
        EXPECT_TRUE(e->isOk());
        EXPECT_TRUE(e->validates(DiskLoc(2, 8192)));
    }
}

TEST_F(ExtentTest, ReuseKeepsLocationAndLengthAndChecksTheSignature) {
    Extent* e = carve(kOneMB);
    e->init("test.old", kOneMB, 0, 8192, false);
    e->xnext.set(0, 99999);
    e->firstRecord.set(0, 9000);
    e->lastRecord.set(0, 9000);
    const DiskLoc freeBlock = e->reuse("test.new.$a_1", false);
    EXPECT_EQ(freeBlock, DiskLoc(0, 12288));
    EXPECT_EQ(e->nsDiagnostic.toString(), "test.new.$a_1");
    EXPECT_TRUE(e->xnext.isNull());
    EXPECT_TRUE(e->firstRecord.isNull());
    EXPECT_EQ(e->myLoc, DiskLoc(0, 8192));
    EXPECT_EQ(e->length, kOneMB);

    e->magic = 0x1234abcd;
    try {
        // The signature is checked before anything is written, so the refused call leaves the old
        // name in place, and the message carries that name instead of 'test.x'.
        e->reuse("test.x", false);
        ADD_FAILURE();
    } catch (const MsgAssertionException& ex) {
        EXPECT_EQ(ex.getCode(), 10360);
        EXPECT_EQ(std::string(ex.what()),
                  "bad extent signature 1234ABCD for namespace 'test.new.$a_1' found in Extent::_reuse");
    }
    EXPECT_EQ(e->nsDiagnostic.toString(), "test.new.$a_1");
}

TEST_F(ExtentTest, ValidationReportsEachFault) {
    Extent* e = carve(8192);
    e->init("test.v", 2048, 0, 8192, false);
    BSONArrayBuilder errors;
    EXPECT_FALSE(e->validates(DiskLoc(0, 8192), &errors));
    BSONObj texts = errors.arr();
    EXPECT_EQ(texts.nFields(), 1);
    EXPECT_EQ(texts.firstElement().str(), "length of extent 0:2000 is 2048, which is less than minimum length of 4096");

    // A valid length removes the first fault and three others are planted. The texts name the
    // location passed in, not the stored one, with offsets in hexadecimal: 4096 shows as 1000 and
    // 9000 as 2328.
    e->length = 8192;
    e->magic = 7;
    e->firstRecord.set(0, 9000);
    BSONArrayBuilder more;
    EXPECT_FALSE(e->validates(DiskLoc(0, 4096), &more));
    texts = more.arr();
    BSONObjIterator it(texts);
    EXPECT_EQ(it.next().str(), "bad extent signature 7 in extent 0:1000");
    EXPECT_EQ(it.next().str(), "extent 0:1000 self-pointer is 0:2000");
    EXPECT_EQ(it.next().str(), "in extent 0:1000, firstRecord is 0:2328 but lastRecord is null");
    EXPECT_FALSE(it.hasMore());
}

TEST_F(ExtentTest, DumpForms) {
    Extent* e = carve(8192);
    e->init("test.d", 8192, 1, 8192, false);
    e->xnext.set(1, 0x4000);
    const BSONObj doc = e->dump();
    EXPECT_EQ(doc.toString(),
              "{ loc: \"1:2000\", xnext: \"1:4000\", xprev: \"null\", nsdiag: \"test.d\", size: 8192, "
              "firstRecord: \"null\", lastRecord: \"null\" }");
    std::stringstream lines;
    e->dump(lines);
    EXPECT_EQ(lines.str(),
              "    loc:1:2000 xnext:1:4000 xprev:null\n"
              "    nsdiag:test.d\n"
              "    size:8192 firstRecord:null lastRecord:null\n");
    e->clearLinks();
    EXPECT_TRUE(e->xnext.isNull());
}

TEST_F(ExtentTest, RecordsAreReachedInsideTheExtentOnly) {
    Extent* e = carve(8192);
    e->init("test.r", 8192, 1, 8192, false);
    EXPECT_EQ(reinterpret_cast<char*>(e->getRecord(DiskLoc(1, 8368))), _memory.data() + 176);
    EXPECT_TRUE(unittest::failsVerify([&] { e->getRecord(DiskLoc(2, 8368)); }, "dl.sameFile(myLoc)"));
    // Offset 8192 is the extent's own start, at distance 0, where the header lies and no record
    // can.
    EXPECT_TRUE(unittest::failsVerify([&] { e->getRecord(DiskLoc(1, 8192)); }, "x > 0"));
    EXPECT_TRUE(unittest::failsVerify([&] { e->getRecord(DiskLoc()); }, "!dl.isNull()"));
}

}  // namespace
}  // namespace telvo
