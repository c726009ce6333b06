#include "telvo/db/catalog/collection.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "telvo/db/catalog/catalog_test_fixture.h"
#include "telvo/db/operation/op_debug.h"
#include "telvo/db/catalog/collection_iterator.h"
#include "telvo/unittest/exception_code.h"

namespace telvo {
namespace {


class CollectionTest : public unittest::DatabaseTest {
protected:
    static BSONObj doc(int id, int a) {
        BSONObjBuilder b;
        b.append("_id", id);
        b.append("a", a);
        return b.obj();
    }
    // The collection under the held global write lock and context.
    Collection* open(const std::string& ns) {
        _lock = std::make_unique<Lock::GlobalWrite>();
        _ctx = std::make_unique<Client::Context>(ns);
        return _ctx->db()->getCollection(ns);
    }
    void TearDown() override {
        _ctx.reset();
        _lock.reset();
        DatabaseTest::TearDown();
    }

private:
    std::unique_ptr<Lock::GlobalWrite> _lock;
    std::unique_ptr<Client::Context> _ctx;
};

TEST_F(CollectionTest, UpdateThatFitsIsWrittenInPlace) {
    const DiskLoc loc = appendDocuments("test.c", {doc(1, 1)}).front();
    Collection* collection = open("test.c");
    OpDebug debug;
    const StatusWith<DiskLoc> result = collection->updateDocument(loc, doc(1, 2), false, &debug);
    ASSERT_TRUE(result.isOK()) << result.getStatus().toString();
    EXPECT_EQ(result.getValue(), loc);
    EXPECT_EQ(collection->docFor(loc).getField("a").numberInt(), 2);
    EXPECT_EQ(debug.keyUpdates, 0u);
}

TEST_F(CollectionTest, UpdateMayNotChangeTheId) {
    BSONObjBuilder doubleId;
    doubleId.append("_id", 1.0);
    doubleId.append("a", 1);
    const DiskLoc loc = appendDocuments("test.c", {doubleId.obj()}).front();
    Collection* collection = open("test.c");

    // Only the numeric type changes: the same _id.
    EXPECT_TRUE(collection->updateDocument(loc, doc(1, 3), false).isOK());

    BSONObjBuilder withoutId;
    withoutId.append("a", 4);
    for (const BSONObj& changed : {doc(2, 1), withoutId.obj()}) {
        const StatusWith<DiskLoc> result = collection->updateDocument(loc, changed, false);
        EXPECT_EQ(result.getStatus().code(), ErrorCode::InternalError);
        EXPECT_EQ(result.getStatus().location(), 13596);
        EXPECT_EQ(result.getStatus().reason(), "in Collection::updateDocument _id mismatch");
    }
    EXPECT_EQ(collection->docFor(loc).getField("a").numberInt(), 3);
}

TEST_F(CollectionTest, GrowingUpdateMovesTheDocumentToNewSpace) {
    const DiskLoc loc = appendDocuments("test.c", {doc(1, 1)}).front();
    Collection* collection = open("test.c");
    BSONObjBuilder bigger;
    bigger.append("_id", 1);
    bigger.append("a", std::string(100, 'x'));
    const long long movesBefore = moveCounter.load();
    OpDebug debug;
    const StatusWith<DiskLoc> result = collection->updateDocument(loc, bigger.obj(), false, &debug);
    ASSERT_TRUE(result.isOK()) << result.getStatus().toString();
    EXPECT_NE(result.getValue(), loc);
    EXPECT_EQ(moveCounter.load(), movesBefore + 1);
    EXPECT_EQ(debug.nmoved, 1);
    EXPECT_EQ(collection->docFor(result.getValue()).getField("a").str(), std::string(100, 'x'));
    EXPECT_EQ(collection->numRecords(), 1);

    std::unique_ptr<CollectionIterator> it(collection->getIterator(DiskLoc(), false, 1));
    EXPECT_EQ(it->getNext(), result.getValue());
    EXPECT_TRUE(it->isEOF());
}

TEST_F(CollectionTest, DeleteUnlinksTheRecordAndShrinksTheStatistics) {
    const std::vector<DiskLoc> locs = appendDocuments("test.c", {doc(1, 1), doc(2, 2), doc(3, 3)});
    Collection* collection = open("test.c");
    const long long sizeBefore = collection->dataSize();
    BSONObj deletedId;
    collection->deleteDocument(locs[1], false, false, &deletedId);
    EXPECT_EQ(deletedId.getField("_id").numberInt(), 2);
    EXPECT_EQ(collection->numRecords(), 2);
    EXPECT_LT(collection->dataSize(), sizeBefore);

    std::unique_ptr<CollectionIterator> it(collection->getIterator(DiskLoc(), false, 1));
    EXPECT_EQ(it->getNext(), locs[0]);
    EXPECT_EQ(it->getNext(), locs[2]);
    EXPECT_TRUE(it->isEOF());
}

TEST_F(CollectionTest, InsertWithoutIdIntoACollectionWithAnIdIndexIsRefused) {
    appendDocuments("test.c", {});
    BSONObjBuilder idKey;
    idKey.append("_id", 1);
    addIndexSlot("test.c", idKey.obj(), "_id_");
    Collection* collection = open("test.c");
    BSONObjBuilder noId;
    noId.append("a", 1);
    const StatusWith<DiskLoc> result = collection->insertDocument(noId.obj(), false);
    EXPECT_EQ(result.getStatus().code(), ErrorCode::InternalError);
    EXPECT_EQ(result.getStatus().reason(), "Collection::insertDocument got document without _id for ns:test.c");
    EXPECT_EQ(collection->numRecords(), 0);
}

TEST_F(CollectionTest, StorageSizeCountsTheExtents) {
    appendDocuments("test.empty", {});
    appendDocuments("test.c", {doc(1, 1)});
    appendDocuments("test.c", {doc(2, 2)});
    Collection* empty = open("test.empty");
    int extents = -1;
    EXPECT_EQ(empty->storageSize(&extents), 0);
    EXPECT_EQ(extents, 0);

    Collection* two = empty->getDatabase()->getCollection("test.c");
    BSONArrayBuilder detail;
    EXPECT_EQ(two->storageSize(&extents, &detail), 2 * 4096);
    EXPECT_EQ(extents, 2);
    const BSONObj perExtent = detail.obj();
    EXPECT_EQ(perExtent.getObjectField("0").getField("len").numberInt(), 4096);
    EXPECT_TRUE(perExtent.getObjectField("0").getField("loc: ").isABSONObj());

    // The last extent leads back to the first.
    Extent* last = two->details()->lastExtent().ext();
    last->xnext = two->details()->firstExtent();
    unittest::expectLinksRefused([&] { two->storageSize(&extents); }, "test.0",
                                 "more than the data files can hold, so the extent links loop");
    last->xnext = DiskLoc();
}

// A scan's step over a record of the extent whose first record proved it
// (the guard's proven road) answers as the step without a guard, which
// checks the record afresh: the same next location and data, or the same
// refusal, for records damaged at each bound of each check (the record's
// place, length and extent, its document's size, its links), in both
// directions; and once the proof is forgotten, a record the proof no longer
// covers is checked afresh.
TEST_F(CollectionTest, AStepInAProvenExtentAnswersAsTheCheckedStep) {
    const std::vector<DiskLoc> locs = appendDocuments("test.c", {doc(1, 1), doc(2, 2), doc(3, 3)});
    Collection* collection = open("test.c");
    ExtentManager& em = collection->getDatabase()->getExtentManager();
    Extent& extent = *em.getExtent(collection->details()->firstExtent());
    const int file = locs[1].a();
    const int extentOfs = extent.myLoc.getOfs();
    const int extentEnd = extentOfs + extent.length;
    const int fileLength = static_cast<int>(em.getFile(file)->mappedFile().length());
    const int ofs = locs[1].getOfs();
    char* const fileStart = reinterpret_cast<char*>(em.getFile(file)->header());
    Record& r = *em.recordFor(locs[1]);
    const int length = r.lengthWithHeaders();
    const int extentLength = extent.length;
    // The bytes of the extent after its header, put back after each case.
    const std::string stored(fileStart + extentOfs + Extent::HeaderSize, extent.length - Extent::HeaderSize);
    const auto storeSize = [&](int size) { std::memcpy(r.data(), &size, sizeof size); };
    const int net = length - Record::HeaderSize;
    const int lastFit = extentEnd - ofs;
    const int headerEnd = DataFileHeader::HeaderSize;
    const int linkEnd = fileLength - Record::HeaderSize;

    // The step's outcome: the location and data offset it answers, or its
    // refusal's code and message.
    const auto outcome = [&](const DiskLoc& at, int direction, ScanLoopGuard* guard) {
        const char* data = nullptr;
        DiskLoc next;
        const auto thrown = unittest::thrownException([&] { next = em.nextScannedRecord(at, direction, guard, &data); });
        if (thrown)
            return "refused " + std::to_string(thrown->code) + " " + thrown->message;
        return next.toString() + " " + std::to_string(data ? data - fileStart : -1);
    };
    struct Case {
        Case(std::string what, std::function<void()> change, DiskLoc at = DiskLoc(), bool forget = false)
            : what(std::move(what)), change(std::move(change)), at(at), forget(forget) {}
        std::string what;
        std::function<void()> change;
        // Where the step starts, when not at the second record.
        DiskLoc at;
        bool forget;
    };
    std::vector<Case> cases = {
        {"sound", [] {}},
        {"length below the smallest record's", [&] { r.lengthWithHeaders() = ExtentManager::kMinDocumentRecordLength - 1; }},
        {"length of the smallest record", [&] { r.lengthWithHeaders() = ExtentManager::kMinDocumentRecordLength; }},
        {"length up to the extent's end", [&] { r.lengthWithHeaders() = lastFit; }},
        {"length one past the extent's end", [&] { r.lengthWithHeaders() = lastFit + 1; }},
        {"negative length", [&] { r.lengthWithHeaders() = INT_MIN; }},
        {"largest length", [&] { r.lengthWithHeaders() = INT_MAX; }},
        {"extent offset one before", [&] { r.extentOfs() = extentOfs - 1; }},
        {"extent offset one after", [&] { r.extentOfs() = extentOfs + 1; }},
        {"document below the empty one", [&] { storeSize(kEmptyBSONObjSize - 1); }},
        {"document of the empty one's size", [&] { storeSize(kEmptyBSONObjSize); }},
        {"document filling its record", [&] { storeSize(net); }},
        {"document one past its record", [&] { storeSize(net + 1); }},
        {"negative document size", [&] { storeSize(INT_MIN); }},
        {"document filling a record up to the extent's end",
         [&] {
             r.lengthWithHeaders() = lastFit;
             storeSize(lastFit - Record::HeaderSize);
         }},
        // Steps that start elsewhere in the file, the bytes there what they are.
        {"inside the extent's header", [] {}, DiskLoc(file, extentOfs + Extent::HeaderSize - 1)},
        {"the first record", [] {}, locs[0]},
        {"where a smallest record ends at the extent's end", [] {},
         DiskLoc(file, extentEnd - ExtentManager::kMinDocumentRecordLength)},
        {"one on", [] {}, DiskLoc(file, extentEnd - ExtentManager::kMinDocumentRecordLength + 1)},
        {"the extent's end", [] {}, DiskLoc(file, extentEnd)},
        {"inside the file header", [] {}, DiskLoc(file, 100)},
        {"a negative offset", [] {}, DiskLoc(file, -100)},
        {"the largest offset", [] {}, DiskLoc(file, INT_MAX)},
        {"another file", [] {}, DiskLoc(file + 1, ofs)},
        {"an invalid file", [] {}, DiskLoc(DiskLoc::InvalidFileNumber, ofs)},
        // The extent shrunk under a forgotten proof: the record lies past it.
        {"extent shrunk, the proof forgotten", [&] { extent.length = ofs - extentOfs; }, DiskLoc(), true},
    };
    // Each link at each bound of its check.
    const std::pair<const char*, int> links[] = {
        {"ends", -1},
        {"of -2", -2},
        {"inside the file header", headerEnd - 1},
        {"at the file header's end", headerEnd},
        {"at the last record header's place", linkEnd},
        {"one past it", linkEnd + 1},
        {"of the largest offset", INT_MAX},
        {"of the smallest offset", INT_MIN},
    };
    for (const bool next : {true, false}) {
        for (const auto& [what, link] : links) {
            cases.push_back({std::string(next ? "next" : "previous") + " link " + what,
                             [&r, next, link = link] { (next ? r.nextOfs() : r.prevOfs()) = link; }});
        }
    }
    std::size_t refusals = 0;
    for (const auto& c : cases) {
        for (const int direction : {1, -1}) {
            SCOPED_TRACE(c.what + (direction == 1 ? " forwards" : " backwards"));
            ScanLoopGuard guard;
            // The proof: the step over the extent's first (last) record.
            const DiskLoc prover = direction == 1 ? locs[0] : locs[2];
            ASSERT_EQ(em.nextScannedRecord(prover, direction, &guard), locs[1]);
            c.change();
            if (c.forget)
                guard.forgetProvenExtent();
            const DiskLoc at = c.at.isNull() ? locs[1] : c.at;
            const std::string checked = outcome(at, direction, nullptr);
            EXPECT_EQ(outcome(at, direction, &guard), checked);
            const bool refused = checked.rfind("refused", 0) == 0;
            refusals += refused;
            if (c.what == "sound") {
                EXPECT_FALSE(refused) << checked;
            }
            std::memcpy(fileStart + extentOfs + Extent::HeaderSize, stored.data(), stored.size());
            extent.length = extentLength;
        }
    }
    // Most of the damage is refused, and some of it is within bounds.
    EXPECT_GT(refusals, cases.size());
    EXPECT_LT(refusals, 2 * cases.size());
}

TEST(CompactOptions, TextForm) {
    CompactOptions options;
    options.paddingMode = CompactOptions::MANUAL;
    options.paddingBytes = 16;
    options.paddingFactor = 1.5;
    options.validateDocuments = false;
    EXPECT_EQ(options.toString(), "paddingMode: MANUAL (16 + ( doc * 1.5) ) validateDocuments: 0");
    options.paddingMode = CompactOptions::PRESERVE;
    options.validateDocuments = true;
    EXPECT_EQ(options.toString(), "paddingMode: PRESERVE validateDocuments: 1");
}

}  // namespace
}  // namespace telvo
