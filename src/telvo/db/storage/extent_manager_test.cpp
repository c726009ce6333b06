/*
 * Tests the extent manager on real data files: opening and creating them, turning disk locations
 * into records and extents, carving new extents, and keeping and searching the free list. The
 * first fixture builds managers by hand over an empty directory and points the global lookup
 * behind DiskLoc's accessors at whichever one a test names. The second works on a catalog's own
 * manager and installs a free list kept in the namespace file, so extents can pass from collection
 * to free list and back. Many tests damage mapped bytes on purpose and then check the exact code,
 * message or log line of the refusal. Creating a file needs the global write lock, so tests of the
 * first fixture that do so take it before anything else.
 */
#include "telvo/db/storage/extent_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/dur/dur.h"
#include "telvo/db/storage/extent.h"
#include "telvo/db/storage/record.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/unittest/bounded_wait.h"
#include "telvo/unittest/catalog_fixture.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/expect_in_child.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/storage_fixture.h"
#include "telvo/unittest/verify_failure.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/util/mmap.h"

namespace telvo {
namespace {

namespace fs = std::filesystem;

// An int, so products with it are ints as well: the largest here, 128 MB, is 134217728 and fits,
// while 2048 times it would overflow.
constexpr int kMegabyte = 1024 * 1024;

// Read by the lookup that SetUp installs, at the time of each call, so a test may set it after the
// fixture is up. While it is null, DiskLoc's accessors fail their database check.
ExtentManager* currentForTest = nullptr;

class ExtentManagerTest : public unittest::StorageTest {
protected:
    // The previous lookup is saved before it is replaced, so that TearDown can put it back for
    // tests of other fixtures in the same process. The lambda captures nothing and reads the
    // global instead.
    void SetUp() override {
        StorageTest::SetUp();
        _savedLookup = currentExtentManagerLookup();
        setCurrentExtentManagerLookup([] { return currentForTest; });
    }
    // The lookup goes back before the pointer is cleared and before the base fixture takes down
    // its storage. A test's manager is a local that is already gone by now, so no location may be
    // resolved through the pointer between the end of the test body and this point.
    void TearDown() override {
        setCurrentExtentManagerLookup(_savedLookup);
        currentForTest = nullptr;
        StorageTest::TearDown();
    }
    // Does not call init(), so the file list starts empty and getFile() creates what a test asks
    // for. Each call gives an independent manager over the same directory and the same database
    // name; false keeps the files directly in that directory.
    std::unique_ptr<ExtentManager> manager() {
        return std::make_unique<ExtentManager>("test", dir.path().string(), false);
    }
    // A fresh extent of `length` bytes carved from file 0.
    static DiskLoc newExtent(ExtentManager& em, const char* ns, int length) {
        // Creates file 0 on first use, which is why callers hold the write lock.
        DataFile* df = em.getFile(0);
        const DiskLoc loc = df->allocExtentArea(length);
        // The check is turned off because the carved area has no extent signature yet; init()
        // below writes it. With the check on, the lookup would refuse the area.
        Extent* e = em.getExtent(loc, false);
        getDur().writing(e)->init(ns, length, loc.a(), loc.getOfs(), false);
        return loc;
    }

private:
    CurrentExtentManagerLookup _savedLookup = nullptr;
};

TEST_F(ExtentManagerTest, InitOpensTheConsecutiveInitializedFiles) {
    Lock::GlobalWrite lk;
    {
        // The inner scope destroys this manager before another one opens the same two files, so
        // the second init() has to find them on disk.
        auto em = manager();
        ASSERT_TRUE(em->init().isOK());
        EXPECT_EQ(em->numFiles(), 0);
        em->getFile(0);
        em->getFile(1);
        EXPECT_EQ(em->numFiles(), 2);
        EXPECT_EQ(em->fileName(1), dir.file("test.1"));
    }
    // A preallocated file that never received its header ends the list.
    const std::string third = dir.file("test.2");
    std::ofstream(third, std::ios::binary).close();
    // Extending an empty file fills it with zeros, so the file has a plausible size but nothing in
    // its header. Being left out of the count must not delete it either, which the exists check
    // below confirms.
    fs::resize_file(third, 16 * kMegabyte);
    auto em = manager();
    ASSERT_TRUE(em->init().isOK());
    EXPECT_EQ(em->numFiles(), 2);
    EXPECT_TRUE(fs::exists(third));
    // init() is for an empty file list only; a second call on a manager with two files open must
    // fail instead of adding them again.
    EXPECT_TRUE(unittest::failsVerify([&] { (void)em->init(); }, "_files.size() == 0"));
}

TEST_F(ExtentManagerTest, WithOneDirectoryPerDatabase) {
    // Only the name is built here. No file is opened, so the test needs no lock.
    ExtentManager em("other", dir.path().string(), true);
    EXPECT_EQ(em.fileName(3), (dir.path() / "other" / "other.3").string());
}

TEST_F(ExtentManagerTest, ANewFileIsNeverSmallerThanThePreviousOne) {
    Lock::GlobalWrite lk;
    auto em = manager();
    // The second argument is a minimum size. Files come in 16 MB doubled as often as needed, so
    // 100 MB becomes 128 MB.
    DataFile* first = em->getFile(0, 100 * kMegabyte);
    EXPECT_EQ(first->header()->fileLength, 128 * kMegabyte);
    // File 1 would be 32 MB by its number alone; the 128 MB of file 0 lifts it to the same size.
    DataFile* second = em->getFile(1);
    EXPECT_EQ(second->header()->fileLength, 128 * kMegabyte);
    // Asking again for an open file returns the same object and creates nothing.
    EXPECT_EQ(em->getFile(1), second);
}

TEST_F(ExtentManagerTest, BadFileNumbersAre10295) {
    Lock::GlobalWrite lk;
    auto em = manager();
    for (int n : {16000, -1}) {
        try {
            em->getFile(n);
            ADD_FAILURE() << n;
        } catch (const MsgAssertionException& e) {
            EXPECT_EQ(e.getCode(), 10295);
            // rfind with position 0 can match only at the start, so this tests a prefix and leaves
            // the rest of the message open.
            EXPECT_EQ(std::string(e.what()).rfind("getFile(): bad file number value (corrupt db?). See ", 0), 0u);
        }
    }
}

TEST_F(ExtentManagerTest, CreatingAFileNeedsTheWriteLock) {
    // No lock is taken here, unlike in the tests around it. The refusal must come before anything
    // is created on disk, hence the last check.
    auto em = manager();
    unittest::LogCapture logs;
    EXPECT_TRUE(unittest::failsVerify([&] { em->getFile(0); }, "false"));
    EXPECT_EQ(logs.count("error: getFile() called in a read lock, yet file to return is not yet open"), 1);
    EXPECT_FALSE(fs::exists(dir.file("test.0")));
}

TEST_F(ExtentManagerTest, LocationsOutsideTheFilesAreRefused) {
    Lock::GlobalWrite lk;
    auto em = manager();
    em->getFile(0);
    // The file is 16 MB with an 8192-byte header. 100 and 8191 fall inside that header, 16 MB - 8
    // starts inside the file but leaves too little room for a record's header, and the last offset
    // lies wholly past the end.
    for (int ofs : {100, 8191, 16 * kMegabyte - 8, 16 * kMegabyte + 4096}) {
        try {
            em->recordFor(DiskLoc(0, ofs));
            ADD_FAILURE() << ofs;
        } catch (const UserException& e) {
            EXPECT_EQ(e.getCode(), 13440) << ofs;
        }
    }
    // An extent's header is longer than a record's: one that starts near
    // the file's end, its signature sound, would end past the mapping.
    char* const fileStart = reinterpret_cast<char*>(em->getFile(0)->header());
    // At the first offset a record's header fits exactly and an extent's does not; at the second
    // an extent's header is one byte too long. The valid signature written there makes sure that
    // the bounds check refuses the location and not the signature check.
    for (int ofs : {16 * kMegabyte - Record::HeaderSize, 16 * kMegabyte - Extent::HeaderSize + 1}) {
        const unsigned signature = Extent::extentSignature;
        // Copied bytewise because the offset need not be aligned for an unsigned.
        std::memcpy(fileStart + ofs, &signature, sizeof(signature));
        try {
            em->getExtent(DiskLoc(0, ofs));
            ADD_FAILURE() << ofs;
        } catch (const UserException& e) {
            EXPECT_EQ(e.getCode(), 13440) << ofs;
            EXPECT_NE(std::string(e.what()).find("test.0"), std::string::npos) << e.what();
        }
    }
    unittest::LogCapture logs;
    // A file number that is not open fails a verify, in contrast to the user error 13440 for a bad
    // offset in an open file. A null location is stopped earlier still, by its own check.
    EXPECT_TRUE(unittest::failsVerify([&] { em->recordFor(DiskLoc(1, 8192)); },
                                      "n >= 0 && n < static_cast<int>(_files.size())"));
    EXPECT_EQ(logs.count("uh oh: 1"), 1);
    EXPECT_TRUE(unittest::failsVerify([&] { em->recordFor(DiskLoc()); }, "!isNull()"));
}

// A prefetch is a hint over locations that damaged files may give: null,
// bad file numbers, files not open and offsets around the file's bounds
// neither fail, log nor change what the record lookups answer.
TEST_F(ExtentManagerTest, PrefetchingARecordAsksNothingOfALocation) {
    Lock::GlobalWrite lk;
    auto em = manager();
    em->getFile(0);
    const DiskLoc locations[] = {
        DiskLoc(),
        DiskLoc(-1, 8192),
        DiskLoc(1, 8192),
        DiskLoc(DiskLoc::MaxFiles, 8192),
        DiskLoc(0, 0),
        DiskLoc(0, 100),
        DiskLoc(0, 8192),
        DiskLoc(0, 16 * kMegabyte - 8),
        DiskLoc(0, 16 * kMegabyte),
        DiskLoc(0, 0x7fffffff),
    };
    unittest::LogCapture logs;
    for (const DiskLoc& loc : locations)
        em->prefetchRecord(loc);
    EXPECT_TRUE(logs.lines().empty());
    // File 1 was among the locations, and under the write lock getFile(1) would have created it. A
    // count still at 1 shows that prefetching opens nothing.
    EXPECT_EQ(1, em->numFiles());
    // No extent was ever carved at 8192; the lookup checks that the place lies in bounds, not that
    // a record is there.
    EXPECT_NE(nullptr, em->recordFor(DiskLoc(0, 8192)));
}

// What one lookup gave: the bytes it resolved to, or its failure's code and
// text, and the lines it logged.
struct LookupOutcome {
    const void* at = nullptr;
    // Stays -1 when the lookup succeeds, which describe() relies on to tell success from failure.
    int code = -1;
    std::string failure;
    std::vector<std::string> logged;
    // Compares all four members, so two lookups agree only if they give the same address, or fail
    // with the same code, text and log lines.
    bool operator==(const LookupOutcome&) const = default;
};

// Runs one lookup with its own log capture, so lines of earlier lookups do not mix in. Any pointer
// type converts to the stored const void*, which lets records, deleted records and extents be
// compared by address. On a failure the address stays null.
template <class Lookup>
LookupOutcome outcomeOf(Lookup&& lookup) {
    unittest::LogCapture logs;
    LookupOutcome outcome;
    try {
        outcome.at = lookup();
    } catch (const DBException& e) {
        outcome.code = e.getCode();
        outcome.failure = e.what();
    }
    // The lines up to the failure's own; the stack trace after it shows who
    // called.
    for (const std::string& line : logs.lines()) {
        outcome.logged.push_back(line);
        if (line.find("Assertion failure") != std::string::npos)
            break;
    }
    return outcome;
}

// Used only for the text of a mismatch. A success is not told apart by address, so two successes
// at different places read the same here.
std::string describe(const LookupOutcome& outcome) {
    if (outcome.code < 0)
        return "a record";
    std::string text = std::to_string(outcome.code) + " " + outcome.failure;
    for (const std::string& line : outcome.logged)
        text += " | " + line;
    return text;
}

// The kept file of CurrentLocations against the extent manager's own
// lookups, over generated locations in open files, in files never opened,
// with bad file numbers and null, their offsets around each file's bounds: a
// kept value that last resolved into any file answers each as the plain
// lookup does, also after a file was added behind it. rec and drec answer as
// recordFor, ext as getExtent, except for null, which they refuse with
// DiskLoc's own check; a value made over the manager answers its recordFor
// and getExtent, null included.
TEST_F(ExtentManagerTest, KeptLocationsResolveAndRefuseAsThePlainLookupDoes) {
    Lock::GlobalWrite lk;
    auto em = manager();
    currentForTest = em.get();
    em->getFile(0);
    // Setting the environment variable, to any value, runs a hundred times as many rounds.
    const int rounds = std::getenv("TELVO_LONG_DIFFERENTIAL") ? 400000 : 4000;
    // A file number no file has is rare: its refusal logs a stack trace.
    const int badFileNumbers[] = {2, -1, -2, -7, DiskLoc::MaxFiles};
    // The fixed seed gives the same rounds in every run, so a round number in a failure message
    // can be reached again.
    std::mt19937 random(20261220);
    // This one finds its manager through the global lookup, the next is given it directly. Both
    // live across all rounds on purpose: the file kept from one round is what could mislead the
    // next.
    CurrentLocations kept;
    CurrentLocations keptOver(*em);
    // Sound extents, so that the extent lookups pass as well as refuse; a
    // refused extent logs a stack trace, so they are asked every few rounds.
    const DiskLoc extents[] = {newExtent(*em, "test.c", 8192), newExtent(*em, "test.c", 8192)};
    for (int round = 0; round < rounds; ++round) {
        // Until halfway only file 0 is open, so the pick below always gives 0. From then on
        // lookups alternate between two files, with the kept one often the wrong one.
        if (round == rounds / 2)
            em->getFile(1);
        const int file = random() % 128 == 0 ? badFileNumbers[random() % std::size(badFileNumbers)]
                                              : static_cast<int>(random() % em->numFiles());
        // The length is asked only of files already open, since getFile() would create a missing
        // file or throw on a bad number. Other file numbers borrow 16 MB to have bounds to aim at.
        const long long length =
            file >= 0 && file < em->numFiles() ? static_cast<long long>(em->getFile(file)->mappedFile().length())
                                               : 16 * kMegabyte;
        const long long nearBounds[] = {INT_MIN, -1, 0, DataFileHeader::HeaderSize - 1, DataFileHeader::HeaderSize,
                                        length - Extent::HeaderSize, length - Extent::HeaderSize + 1,
                                        length - Record::HeaderSize, length - Record::HeaderSize + 1, length,
                                        INT_MAX};
        // Half the offsets come from the bounds above, the other half from anywhere between 0 and
        // 63 bytes past the end.
        long long ofs = random() % 2 ? nearBounds[random() % std::size(nearBounds)]
                                     : static_cast<long long>(random() % (length + 64));
        // Moves the offset by -1, 0 or 1. The cast keeps the sum signed, as the generator gives
        // unsigned values, and the clamp brings results such as INT_MIN - 1 back into int range
        // before the conversion below.
        ofs = std::clamp<long long>(ofs + static_cast<int>(random() % 3) - 1, INT_MIN, INT_MAX);
        const bool askExtent = round % 16 == 0;
        // When extents are asked for, two rounds in three take one of the sound extents, because a
        // random offset would almost never carry a valid signature.
        const DiskLoc loc = askExtent && random() % 3 != 0 ? extents[random() % std::size(extents)]
                                                           : DiskLoc(file, static_cast<int>(ofs));
        // In rounds that skip extents each side gets the same default outcome, so the comparisons
        // below hold without a special case.
        const auto extentOf = [&](auto&& lookup) {
            return askExtent ? outcomeOf(lookup) : LookupOutcome();
        };
        const LookupOutcome plain = outcomeOf([&] { return em->recordFor(loc); });
        const LookupOutcome plainExtent = extentOf([&] { return em->getExtent(loc); });
        const LookupOutcome overRecord = outcomeOf([&] { return keptOver.recordFor(loc); });
        const LookupOutcome overExtent = extentOf([&] { return keptOver.getExtent(loc); });
        // Compared before the null check below, because this value must match the manager on null
        // too. The first mismatch ends the test, as later rounds would only repeat it at length.
        if (!(overRecord == plain) || !(overExtent == plainExtent)) {
            ADD_FAILURE() << "round " << round << ", " << loc.toString() << ": plain " << describe(plain)
                          << "; plain extent " << describe(plainExtent) << "; kept recordFor "
                          << describe(overRecord) << "; kept getExtent " << describe(overExtent);
            return;
        }
        // For null, rec, drec and ext fail DiskLoc's check, whose text differs from that of the
        // manager's, so comparing would report a false mismatch.
        if (loc.isNull())
            continue;
        const LookupOutcome asRecord = outcomeOf([&] { return kept.rec(loc); });
        const LookupOutcome asFree = outcomeOf([&] { return kept.drec(loc); });
        const LookupOutcome asExtent = extentOf([&] { return kept.ext(loc); });
        if (!(asRecord == plain) || !(asFree == plain) || !(asExtent == plainExtent)) {
            ADD_FAILURE() << "round " << round << ", " << loc.toString() << ": plain " << describe(plain)
                          << "; kept rec " << describe(asRecord) << "; kept drec " << describe(asFree)
                          << "; plain extent " << describe(plainExtent) << "; kept ext " << describe(asExtent);
            return;
        }
    }
}

TEST_F(ExtentManagerTest, NavigatesChainsAndRecords) {
    Lock::GlobalWrite lk;
    auto em = manager();
    currentForTest = em.get();
    const DiskLoc a = newExtent(*em, "test.c", 8192);
    const DiskLoc b = newExtent(*em, "test.c", 8192);
    // The first extent starts right after the 8192-byte file header and the second right behind
    // it, at 8192 + 8192 = 16384.
    EXPECT_EQ(a, DiskLoc(0, 8192));
    EXPECT_EQ(b, DiskLoc(0, 16384));
    Extent* ea = a.ext();
    Extent* eb = b.ext();
    // init() leaves both links null, so the two extents form a chain only once each points at the
    // other.
    ea->xnext = b;
    eb->xprev = a;
    EXPECT_EQ(em->getNextExtent(ea), eb);
    EXPECT_EQ(em->getPrevExtent(eb), ea);
    EXPECT_EQ(em->getNextExtent(eb), nullptr);
    EXPECT_EQ(em->getPrevExtent(ea), nullptr);

    // A record holding {x: 5} at the start of extent b's free space.
    const DiskLoc recordLoc(0, b.getOfs() + Extent::HeaderSize);
    BSONObjBuilder builder;
    builder.append("x", 5);
    const BSONObj doc = builder.obj();
    Record* r = recordLoc.rec();
    r->lengthWithHeaders() = Record::HeaderSize + doc.objsize();
    // A record stores the offset of its extent, not the file number. extentLocFor() joins this
    // offset with the record's own file number, so a wrong value here would lead to a wrong
    // extent.
    r->extentOfs() = b.getOfs();
    // -1 means no neighbour: the record is alone in its extent.
    r->nextOfs() = -1;
    r->prevOfs() = -1;
    std::memcpy(r->data(), doc.bytes(), doc.objsize());
    EXPECT_EQ(em->extentLocFor(recordLoc), b);
    EXPECT_EQ(em->extentFor(recordLoc), eb);
    EXPECT_TRUE(recordLoc.obj().binaryEqual(doc));
    // rec() and drec() view the same bytes as two types; only the address can be compared.
    EXPECT_EQ(reinterpret_cast<char*>(recordLoc.drec()), reinterpret_cast<char*>(r));

    // Clearing the signature makes the checked path from record to extent fail, while getExtent()
    // with false still hands out the address.
    eb->magic = 0;
    EXPECT_TRUE(unittest::failsVerify([&] { em->extentFor(recordLoc); }, "e->isOk()"));
    EXPECT_EQ(em->getExtent(b, false), eb);
}

TEST_F(ExtentManagerTest, TheFreeListIsInstalledOnce) {
    auto em = manager();
    EXPECT_FALSE(em->hasFreeList());
    // Stand as two distinct addresses; their bytes are never set. Installing the same address
    // twice is allowed, a different one is refused.
    alignas(8) char first[496];
    alignas(8) char other[496];
    em->initFreeList(reinterpret_cast<NamespaceDetails*>(first));
    EXPECT_TRUE(em->hasFreeList());
    em->initFreeList(reinterpret_cast<NamespaceDetails*>(first));
    EXPECT_TRUE(unittest::failsVerify([&] { em->initFreeList(reinterpret_cast<NamespaceDetails*>(other)); },
                                      "_freeListDetails == freeListDetails"));
}

TEST_F(ExtentManagerTest, ResetClosesEveryFile) {
    Lock::GlobalWrite lk;
    auto em = manager();
    em->getFile(0);
    em->reset();
    EXPECT_EQ(em->numFiles(), 0);
    MappedFilesSharedLock registry;
    // The manager's count shows only that its list is empty. Looking the path up among the mapped
    // files shows that the file itself was closed.
    EXPECT_EQ(TelvoFile::fileByPath(dir.file("test.0")), nullptr);
}

// A value kept past its run resolves as the plain lookup does once its
// file has closed, and once it has opened again, mapped elsewhere.
TEST_F(ExtentManagerTest, AKeptValueResolvesAsThePlainLookupAfterItsFileCloses) {
    Lock::GlobalWrite lk;
    auto em = manager();
    currentForTest = em.get();
    const DiskLoc loc = newExtent(*em, "test.c", 8192);
    CurrentLocations kept(*em);
    kept.getExtent(loc);
    // Has to be called before the value is used again wherever files may have closed in between.
    // Here the file is still mapped, so the answer stays the same.
    kept.keepFileOnlyIfStillMapped();
    EXPECT_EQ(kept.getExtent(loc), em->getExtent(loc));

    em->reset();
    kept.keepFileOnlyIfStillMapped();
    // The address kept from before the reset is gone with the mapping. The value must go back to
    // the manager, whose empty file list refuses file 0.
    EXPECT_TRUE(unittest::failsVerify([&] { kept.getExtent(loc); }, "n >= 0 && n < static_cast<int>(_files.size())"));
    // Another mapping where the file was, so that it opens at another start.
    auto other = std::make_unique<ExtentManager>("other", dir.path().string(), false);
    // Kept open to the end of the test, so its mapping goes on holding its place while file 0 is
    // opened again.
    other->getFile(0);
    em->getFile(0);
    kept.keepFileOnlyIfStillMapped();
    EXPECT_EQ(kept.getExtent(loc), em->getExtent(loc));
}

TEST_F(ExtentManagerTest, LocationAccessorsNeedAClientAndADatabase) {
    // No test manager is set here, so a sound location gets as far as the database check. The null
    // locations fail on their file number first, although there is no database for them either.
    EXPECT_TRUE(unittest::failsVerify([] { DiskLoc(0, 8192).rec(); }, "database"));
    EXPECT_TRUE(unittest::failsVerify([] { DiskLoc().rec(); }, "a() != -1"));
    EXPECT_TRUE(unittest::failsVerify([] { DiskLoc().drec(); }, "_a != -1"));
    EXPECT_TRUE(unittest::failsVerify([] { DiskLoc().ext(); }, "a() != -1"));
    // A new thread has no client, and that check comes before the one for a database, which would
    // fail here as well.
    std::thread([] { EXPECT_TRUE(unittest::failsVerify([] { DiskLoc(0, 8192).rec(); }, "c")); }).join();
}

// Extents, the free list and collections' chains, over the namespace file
// of database "test".
class ExtentAllocationTest : public unittest::CatalogTest {
protected:
    // The order matters: the namespace entry must exist before details() can point at it, and the
    // manager needs that pointer before any extent is freed or searched for. The tests then read
    // the list through the same pointer the manager writes through.
    void SetUp() override {
        CatalogTest::SetUp();
        index->add_ns("test.$freelist", DiskLoc(), false);
        freeList = index->details("test.$freelist");
        extents->initFreeList(freeList);
    }

    // The null location means the collection starts with no extent; its first one comes from
    // increaseStorageSize().
    NamespaceDetails* addCollection(const std::string& ns, bool capped = false) {
        index->add_ns(ns, DiskLoc(), capped);
        return index->details(ns);
    }
    // Leaves `left` bytes unused in file n.
    void leaveUnused(int n, int left) {
        DataFile* f = extents->getFile(n);
        f->allocExtentArea(f->header()->unusedLength - left);
    }
    // A fresh extent put on the free list with the given stored length
    // (which the search reads; the extent itself is smaller).
    DiskLoc freeExtentOfLength(int length) {
        const DiskLoc loc = extents->createExtent(Extent::MinSize, 0);
        getDur().writing(extents->getExtent(loc))->length = length;
        extents->freeExtents(loc, loc);
        return loc;
    }
    // Follows the forward links until null, so it is only for lists that end; on one that loops it
    // would not return.
    std::vector<DiskLoc> freeListChain() const {
        std::vector<DiskLoc> chain;
        for (DiskLoc i = freeList->firstExtent(); !i.isNull(); i = extents->getExtent(i)->xnext)
            chain.push_back(i);
        return chain;
    }

    NamespaceDetails* freeList = nullptr;
};

TEST_F(ExtentAllocationTest, NewExtentsComeFromTheHighestFileWithRoom) {
    leaveUnused(0, 14 * kMegabyte);
    leaveUnused(1, 20 * kMegabyte);
    // File 1 has 20 MB left and is tried first, leaving 4 MB. That is too little for the next 10
    // MB, which fall back to file 0 and leave 4 MB there as well.
    const DiskLoc first = extents->createExtent(16 * kMegabyte, 0);
    EXPECT_EQ(first.a(), 1);
    const DiskLoc second = extents->createExtent(10 * kMegabyte, 0);
    EXPECT_EQ(second.a(), 0);
    // Neither file has 16 MB left: a new file, never smaller than the last.
    const DiskLoc third = extents->createExtent(16 * kMegabyte, 0);
    EXPECT_EQ(third.a(), 2);
    EXPECT_EQ(extents->getFile(2)->header()->fileLength, 64 * kMegabyte);

    const Extent* e = extents->getExtent(first);
    EXPECT_EQ(e->length, 16 * kMegabyte);
    EXPECT_EQ(e->myLoc, first);
    EXPECT_EQ(e->nsDiagnostic.toString(), "");
    EXPECT_TRUE(e->firstRecord.isNull() && e->xnext.isNull() && e->xprev.isNull());
    // Sizes are quantized to 4 KB.
    EXPECT_EQ(extents->getExtent(extents->createExtent(5000, 0))->length, 8192);
}

TEST_F(ExtentAllocationTest, TheQuotaCountsFilesUnlessTheOperationHasWritten) {
    // With files 0 and 1 full, any further extent needs file 2, the third file, against a quota of
    // two.
    leaveUnused(0, 0);
    leaveUnused(1, 0);
    unittest::LogCapture logs;
    // The quota is enforced only while the operation has written nothing. createExtent() itself
    // writes, so the flag is cleared again before the second refusal below.
    cc().clearWrittenThisPass();
    auto refused = unittest::thrownException([&] { extents->createExtent(Extent::MinSize, 2); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, 12501);
    EXPECT_EQ(refused->message, "quota exceeded");
    EXPECT_EQ(extents->numFiles(), 2);

    cc().writeHappened();
    EXPECT_EQ(extents->createExtent(Extent::MinSize, 2).a(), 2);
    // Creating a file past the quota after a write does not log this line; taking room in an
    // existing file past it, as below, logs it once.
    EXPECT_EQ(logs.count("quota exceeded, but can't assert"), 0);

    // File 2 is past a quota of one file even though it has room.
    cc().clearWrittenThisPass();
    refused = unittest::thrownException([&] { extents->createExtent(Extent::MinSize, 1); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, 12501);
    cc().writeHappened();
    EXPECT_EQ(extents->createExtent(Extent::MinSize, 1).a(), 2);
    EXPECT_EQ(logs.count("quota exceeded, but can't assert"), 1);
}

TEST_F(ExtentAllocationTest, FreeListSearchTakesACloseEnoughLength) {
    // Freed extents go in front: the list reads 9000, 20000, 10500.
    const DiskLoc e10500 = freeExtentOfLength(10500);
    const DiskLoc e20000 = freeExtentOfLength(20000);
    const DiskLoc e9000 = freeExtentOfLength(9000);
    EXPECT_EQ(freeListChain(), (std::vector<DiskLoc>{e9000, e20000, e10500}));

    // 9000 stands first and is acceptable too, but 10500 is taken: it is 500 away from the
    // request, 9000 is 1000 away. The search therefore does not stop at the first extent that
    // would do.
    EXPECT_EQ(extents->allocFromFreeList(10000, false), e10500);
    EXPECT_EQ(freeListChain(), (std::vector<DiskLoc>{e9000, e20000}));
    // The extent taken was the last one, so the list's end has to move back and the new last
    // extent must lose its forward link.
    EXPECT_EQ(freeList->lastExtent(), e20000);
    EXPECT_TRUE(extents->getExtent(e20000)->xnext.isNull());
    // [24000, 42000] holds none of them.
    EXPECT_TRUE(extents->allocFromFreeList(30000, false).isNull());
}

TEST_F(ExtentAllocationTest, CappedSearchWantsNearlyTheSameLength) {
    // A capped request for 3000 accepts 2744 to 4097.
    freeExtentOfLength(2743);
    freeExtentOfLength(4098);
    EXPECT_TRUE(extents->allocFromFreeList(3000, true).isNull());
    const DiskLoc low = freeExtentOfLength(2744);
    EXPECT_EQ(extents->allocFromFreeList(3000, true), low);
    const DiskLoc high = freeExtentOfLength(4097);
    EXPECT_EQ(extents->allocFromFreeList(3000, true), high);
    EXPECT_EQ(freeListChain().size(), 2u);
}

TEST_F(ExtentAllocationTest, CollectionsGrowByExtentsAndGiveThemBack) {
    NamespaceDetails* c = addCollection("test.c");
    const Extent* first = extents->increaseStorageSize("test.c", c, 8192, 0);
    EXPECT_EQ(c->firstExtent(), first->myLoc);
    EXPECT_EQ(c->lastExtent(), first->myLoc);
    EXPECT_EQ(c->capExtent(), first->myLoc);
    EXPECT_EQ(c->lastExtentSize(), 8192);
    EXPECT_EQ(first->nsDiagnostic.toString(), "test.c");
    // The body is one free region of the collection.
    const DiskLoc body = c->deletedListEntry(bucketFor(8192 - Extent::HeaderSize));
    EXPECT_EQ(body, DiskLoc(first->myLoc.a(), first->myLoc.getOfs() + Extent::HeaderSize));
    EXPECT_EQ(body.drec()->lengthWithHeaders(), 8192 - Extent::HeaderSize);

    const Extent* second = extents->increaseStorageSize("test.c", c, 16384, 0);
    EXPECT_EQ(first->xnext, second->myLoc);
    EXPECT_EQ(second->xprev, first->myLoc);
    EXPECT_EQ(c->lastExtent(), second->myLoc);
    // Growing appends at the end of the chain; the capped position stays at the first extent.
    EXPECT_EQ(c->capExtent(), first->myLoc);
    EXPECT_EQ(c->lastExtentSize(), 16384);

    // The whole chain goes over in one step and keeps its order.
    extents->freeExtents(c->firstExtent(), c->lastExtent());
    EXPECT_EQ(freeListChain(), (std::vector<DiskLoc>{first->myLoc, second->myLoc}));

    // Another collection of that size reuses the second extent.
    NamespaceDetails* d = addCollection("test.d");
    // The first extent's 8192 is half of what is asked, while the second matches exactly. Taking
    // it must clear its old links and its old namespace, or the new collection would reach into
    // the free list.
    const Extent* reused = extents->increaseStorageSize("test.d", d, 16384, 0);
    EXPECT_EQ(reused, second);
    EXPECT_EQ(reused->nsDiagnostic.toString(), "test.d");
    EXPECT_TRUE(reused->xprev.isNull() && reused->xnext.isNull());
    EXPECT_EQ(freeListChain(), (std::vector<DiskLoc>{first->myLoc}));
    EXPECT_EQ(freeList->lastExtent(), first->myLoc);
    EXPECT_TRUE(first->xnext.isNull());
}

TEST_F(ExtentAllocationTest, FreeingChains) {
    NamespaceDetails* c = addCollection("test.c");
    const DiskLoc single = extents->increaseStorageSize("test.c", c, 8192, 0)->myLoc;
    // Freed into an empty list, the extent becomes both its first and its last.
    extents->freeExtents(single, single);
    EXPECT_EQ(freeList->firstExtent(), single);
    EXPECT_EQ(freeList->lastExtent(), single);

    NamespaceDetails* d = addCollection("test.d");
    // Sizes the free list cannot answer with the single extent.
    const DiskLoc a = extents->increaseStorageSize("test.d", d, 40960, 0)->myLoc;
    const DiskLoc b = extents->increaseStorageSize("test.d", d, 163840, 0)->myLoc;
    extents->freeExtents(a, b);
    EXPECT_EQ(freeListChain(), (std::vector<DiskLoc>{a, b, single}));
    // A chain freed into a list that is not empty goes in front, so the old first extent has to
    // point back at the chain's last.
    EXPECT_EQ(extents->getExtent(single)->xprev, b);
    EXPECT_EQ(freeList->lastExtent(), single);

    // Two nulls are an empty chain and pass; one null alone is refused.
    extents->freeExtents(DiskLoc(), DiskLoc());
    EXPECT_TRUE(unittest::failsVerify([&] { extents->freeExtents(a, DiskLoc()); },
                                      "!firstExt.isNull() && !lastExt.isNull()"));
    // A chain end that is linked onwards is no chain end.
    EXPECT_TRUE(unittest::failsVerify([&] { extents->freeExtents(b, b); }, "f->xprev.isNull()"));
}

// Whether the data files hold an extent the free list does not, asked of
// files that may be damaged: a damaged area or chain is a failure naming
// the file, never a read outside it.
TEST_F(ExtentAllocationTest, TheFirstExtentOutsideTheFreeList) {
    const auto outside = [&] { return extents->firstExtentOutsideFreeList(); };
    ASSERT_TRUE(outside().isOK());
    EXPECT_TRUE(outside().getValue().isNull());
    extents->getFile(0);
    // A file without extents counts as holding none outside the list, just like having no file at
    // all.
    EXPECT_TRUE(outside().getValue().isNull());

    NamespaceDetails* c = addCollection("test.c");
    const DiskLoc first = extents->increaseStorageSize("test.c", c, 8192, 0)->myLoc;
    const DiskLoc second = extents->increaseStorageSize("test.c", c, 16384, 0)->myLoc;
    // Both extents are in use; the one at the lower offset is reported.
    EXPECT_EQ(outside().getValue(), first);
    extents->freeExtents(c->firstExtent(), c->lastExtent());
    EXPECT_TRUE(outside().getValue().isNull());
    // Carved in the next file, which is the one with room of the highest number.
    extents->getFile(1);
    const DiskLoc carved = extents->createExtent(Extent::MinSize, 0);
    ASSERT_EQ(carved.a(), 1);
    EXPECT_EQ(outside().getValue(), carved);

    const std::string file0 = dir.file("test.0");
    const std::string file1 = dir.file("test.1");
    // Gives a success as text too, so that a damage that goes unnoticed shows in the comparison
    // which location was found.
    const auto failure = [&] {
        const StatusWith<DiskLoc> found = outside();
        return found.isOK() ? std::string("found ") + found.getValue().toString() : found.getStatus().reason();
    };
    Extent* carvedExtent = extents->getExtent(carved);
    // Each damage is undone before the next one, so that every message has a single cause.
    // Locations print their offset in hexadecimal: 1:2000 is offset 8192 in file 1.
    getDur().writing(carvedExtent)->magic = 0;
    EXPECT_EQ(failure(), "bad extent at 1:2000 in data file " + file1 + ": no extent signature");
    carvedExtent->magic = Extent::extentSignature;
    // 64 MB, or 67108864 bytes, is more than the whole 32 MB file.
    carvedExtent->length = 64 * kMegabyte;
    EXPECT_EQ(failure(), "bad extent at 1:2000 in data file " + file1 + ": a length of 67108864 does not fit the file");
    // This length fits the file but not the carved part: 8192 + 8192 = 16384, while the extents
    // end at 8192 + 4096 = 12288.
    carvedExtent->length = 8192;
    EXPECT_EQ(failure(), "bad extent at 1:2000 in data file " + file1 +
                             ": a length of 8192 runs past the end of the file's extents at offset 12288");
    carvedExtent->length = Extent::MinSize;

    DataFileHeader* header = extents->getFile(1)->header();
    // 32 MB is 33554432, and 8192 more gives the 33562624 of the message.
    getDur().writing(header)->unused.set(1, 32 * kMegabyte + 8192);
    EXPECT_EQ(failure(), "data file " + file1 + " says its extents end at offset 33562624, outside the file of " +
                             std::to_string(32 * kMegabyte) + " bytes");
    header->unused.set(1, 12288);
    EXPECT_EQ(outside().getValue(), carved);

    // A free list whose chain returns to where it began.
    getDur().writing(extents->getExtent(second))->xnext = first;
    EXPECT_EQ(failure(), "the free list of extents returns to " + first.toString() + " in data file " + file0);
    // Offset 100 prints as 0:64 in hexadecimal and lies inside the file's header, where no extent
    // can be.
    extents->getExtent(second)->xnext = DiskLoc(0, 100);
    EXPECT_EQ(failure(), "the free list of extents: extent: bad record at 0:64 in data file " + file0 +
                             ": 160 bytes of data there lie outside the file of " + std::to_string(16 * kMegabyte) +
                             " bytes");
}

TEST_F(ExtentAllocationTest, WalksOverAFreeListWhoseLinksLoopAreRefused) {
    // A walk that followed the loop would never return, so the walks run in a child process with a
    // deadline over both of them.
    unittest::expectInChild([&] {
        const DiskLoc first = freeExtentOfLength(Extent::MinSize);
        const DiskLoc second = freeExtentOfLength(Extent::MinSize);
        // The list reads second, first, and first leads back to second.
        getDur().writing(extents->getExtent(first))->xnext = second;
        const unittest::EndsWithin deadline("the walks over the free list", std::chrono::seconds(60));
        for (const std::function<void()>& walk : std::vector<std::function<void()>>{
                 [&] { extents->allocFromFreeList(30000, false); }, [&] { extents->printFreeList(); }}) {
            const auto refused = unittest::thrownException(walk);
            ASSERT_TRUE(refused);
            EXPECT_EQ(refused->code, ErrorCode::InvalidLength);
            EXPECT_NE(refused->message.find("in data file " + dir.file("test.0")), std::string::npos)
                << refused->message;
            EXPECT_NE(refused->message.find("more than the data files can hold, so the extent links loop"),
                      std::string::npos)
                << refused->message;
        }
    });
}

TEST_F(ExtentAllocationTest, PrintFreeListAndFileSize) {
    const DiskLoc loc = freeExtentOfLength(Extent::MinSize);
    // Started after the extent is freed, so that only the dump's own lines are compared.
    unittest::LogCapture logs;
    extents->printFreeList();
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"dump freelist test",
                                                      "  extent " + loc.toString() + " len:4096 prev:null",
                                                      "end freelist"}));
    extents->getFile(1);
    // Counts whole files, 16 MB and 32 MB, however little of them is in use.
    EXPECT_EQ(extents->fileSize(), 16LL * kMegabyte + 32LL * kMegabyte);
}

}  // namespace
}  // namespace telvo
