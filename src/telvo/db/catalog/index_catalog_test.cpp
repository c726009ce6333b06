/*
 * Runs IndexCatalog against database files that the fixture creates: each test adds a collection
 * and its index slots, opens the collection and checks what the catalog answers. Lookup tests work
 * under a ReadContext, while tests that change the catalog or the files hold Lock::GlobalWrite.
 * Where the catalog must meet a state left on disk, the test calls closeAll after the setup, so
 * that the next getCollection loads the slots and specs from the files. The damage tests follow
 * that path too: they alter stored bytes through getDur(), close everything, and expect the
 * reopening to throw an error that names the collection and the file.
 */
#include "telvo/db/catalog/index_catalog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <string>

#include "telvo/db/catalog/catalog_test_fixture.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/catalog/system_collection_scan.h"
#include "telvo/db/structure/catalog/namespace_index.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/log_capture.h"

namespace telvo {
namespace {

class IndexCatalogTest : public unittest::DatabaseTest {
protected:
    // Builds a key pattern of one or two fields: key("a", 1, "b", 1) gives {a: 1, b: 1}, and
    // without b the pattern ends after the first field.
    static BSONObj key(const char* a, int da, const char* b = nullptr, int db = 1) {
        BSONObjBuilder k;
        k.append(a, da);
        if (b)
            k.append(b, db);
        return k.obj();
    }
    // appendAs keeps the element's type and value under the new name, so an int 60 stays an int
    // and 60.0 stays a double; the expiry test depends on that difference.
    static BSONObj expireAfter(const BSONElement& e) {
        BSONObjBuilder b;
        b.appendAs(e, "expireAfterSeconds");
        return b.obj();
    }
    // Filter for counting the spec documents that test.system.indexes holds for one collection.
    static BSONObj nsIs(const std::string& ns) {
        BSONObjBuilder b;
        b.append("ns", ns);
        return b.obj();
    }
};

// Gives the finders a compound index next to _id_ and a hashed one, so that exact and prefix
// matching give different answers on the same key.
TEST_F(IndexCatalogTest, FindersWalkTheReadyIndexes) {
    appendDocuments("test.c", {});
    addIndexSlot("test.c", key("_id", 1), "_id_");
    addIndexSlot("test.c", key("a", 1, "b", 1), "a_1_b_1");
    BSONObjBuilder hashed;
    hashed.append("h", "hashed");
    addIndexSlot("test.c", hashed.obj(), "h_hashed");

    Client::ReadContext ctx("test.c");
    const IndexCatalog* catalog = ctx.ctx().db()->getCollection("test.c")->getIndexCatalog();
    const IndexDescriptor* ab = catalog->findIndexByName("a_1_b_1");
    ASSERT_NE(ab, nullptr);
    // Names match as a whole; "a_1_b" is merely the beginning of "a_1_b_1".
    EXPECT_EQ(catalog->findIndexByName("a_1_b"), nullptr);
    EXPECT_EQ(catalog->findIndexByKeyPattern(key("a", 1, "b", 1)), ab);
    // The same {a: 1} that fails here as a full key pattern succeeds below as a prefix of {a: 1,
    // b: 1}.
    EXPECT_EQ(catalog->findIndexByKeyPattern(key("a", 1)), nullptr);
    EXPECT_EQ(catalog->findIndexByPrefix(key("a", 1), false), ab);
    // An empty pattern is a prefix of every key, so all three indexes qualify and the answer is
    // _id_, the first one added.
    EXPECT_EQ(catalog->findIndexByPrefix(BSONObj(), true)->indexName(), "_id_");

    std::vector<const IndexDescriptor*> found;
    catalog->findIndexByType("hashed", found);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.front()->indexName(), "h_hashed");
}

// The _id index as the iterator's walk of the ready indexes finds it.
const IndexDescriptor* idIndexByIteration(const IndexCatalog* catalog) {
    // False leaves unfinished builds out of the walk.
    IndexCatalog::IndexIterator it = catalog->getIndexIterator(false);
    while (it.more()) {
        const IndexDescriptor* descriptor = it.next();
        if (descriptor->isIdIndex())
            return descriptor;
    }
    return nullptr;
}

// Collections of a few indexes each, the _id index among them at any place
// or missing: findIdIndex answers as the iterator's walk does.
TEST_F(IndexCatalogTest, FindIdIndexAnswersAsTheWalkOfTheReadyIndexes) {
    // The fixed seed and the plain modulo on the generator's output give the same collections on
    // every run and platform; the standard's distributions may differ between libraries.
    std::mt19937 random(20261221);
    const char* const fields[] = {"a", "b", "c", "d"};
    int withId = 0;
    int withoutId = 0;
    for (int round = 0; round < 24; ++round) {
        const std::string ns = "test.c" + std::to_string(round);
        appendDocuments(ns, {});
        const int secondaries = static_cast<int>(random() % 4);
        // Ranges from 0 to secondaries + 1, where the top value means no _id index. With 2
        // secondaries, place 1 gives a_1, _id_, b_1, place 2 puts _id_ last, and place 3 is never
        // reached by the loop.
        const int idPlace = static_cast<int>(random() % static_cast<unsigned>(secondaries + 2));
        // Runs one step past the last secondary so that _id_ can also be added after all of them.
        for (int i = 0; i <= secondaries; ++i) {
            if (i == idPlace)
                addIndexSlot(ns, key("_id", 1), "_id_");
            if (i < secondaries)
                addIndexSlot(ns, key(fields[i], 1), std::string(fields[i]) + "_1");
        }
        Client::ReadContext ctx(ns);
        const IndexCatalog* catalog = ctx.ctx().db()->getCollection(ns)->getIndexCatalog();
        const IndexDescriptor* const walked = idIndexByIteration(catalog);
        // Compares descriptor addresses; when the collection has no _id index, both sides must be
        // null.
        EXPECT_EQ(catalog->findIdIndex(), walked) << ns;
        (walked ? withId : withoutId) += 1;
    }
    // Without both kinds among the 24 rounds, the comparison above would leave one of the two
    // answers untested.
    EXPECT_GT(withId, 0);
    EXPECT_GT(withoutId, 0);
}

// Leaves a build unfinished, reopens the collection, and checks that the catalog refuses changes
// until the left over spec has been taken.
TEST_F(IndexCatalogTest, UnfinishedBuildIsKeptAsASpecUntilTaken) {
    appendDocuments("test.c", {});
    addIndexSlot("test.c", key("_id", 1), "_id_");
    // The last argument makes x_1 a build in progress, not a ready index.
    addIndexSlot("test.c", key("x", 1), "x_1", BSONObj(), true);
    closeAll();

    // Has to exist before getCollection, because the message is logged while the catalog loads.
    unittest::LogCapture logs;
    Lock::GlobalWrite lk;
    Client::Context ctx("test.c");
    IndexCatalog* catalog = ctx.db()->getCollection("test.c")->getIndexCatalog();
    EXPECT_EQ(logs.count("found 1 index(es) that wasn't finished before shutdown"), 1);
    // The total counts _id_ and the unfinished x_1, yet x_1 has no descriptor to find, even when
    // unfinished indexes are asked for.
    EXPECT_EQ(catalog->numIndexesTotal(), 2);
    EXPECT_EQ(catalog->findIndexByName("x_1", true), nullptr);

    BSONObjBuilder spec;
    spec.append("key", key("y", 1));
    // The spec holds nothing but a key, and the answer is still the one about left over indexes;
    // dropping an index fails with the same reason.
    const Status refused = catalog->createIndex(spec.obj(), false, false);
    EXPECT_EQ(refused.reason(), "IndexCatalog has left over indexes that must be cleared ns: test.c");
    EXPECT_EQ(catalog->dropIndex(catalog->findIdIndex()).reason(), refused.reason());

    // Taking the specs also clears their traces from disk: the total falls from 2 to 1, the
    // namespace "test.c.$x_1" is gone, and the one spec document left is that of _id_.
    const std::vector<BSONObj> taken = catalog->takeUnfinishedIndexes();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken.front().getField("name").str(), "x_1");
    EXPECT_EQ(catalog->numIndexesTotal(), 1);
    EXPECT_EQ(ctx.db()->namespaceIndex().details("test.c.$x_1"), nullptr);
    EXPECT_EQ(countDocumentsWhere(ctx.db()->getCollection("test.system.indexes"), nsIs("test.c")), 1);
    EXPECT_TRUE(catalog->checkNoLeftoverIndexes().isOK());
}

// Follows one drop through every place an index is recorded, then empties the catalog in two
// steps.
TEST_F(IndexCatalogTest, DroppingAnIndexRemovesItsSlotNamespaceAndSpecAndClearsTheIdFlag) {
    appendDocuments("test.c", {});
    addIndexSlot("test.c", key("_id", 1), "_id_");
    addIndexSlot("test.c", key("a", 1), "a_1");

    Lock::GlobalWrite lk;
    Client::Context ctx("test.c");
    Collection* collection = ctx.db()->getCollection("test.c");
    IndexCatalog* catalog = collection->getIndexCatalog();
    // Set by hand so that the check after the drop proves something: dropping a_1 clears the flag
    // although the _id index itself stays.
    collection->details()->setSystemFlag(NamespaceDetails::Flag_HaveIdIndex);

    ASSERT_TRUE(catalog->dropIndex(catalog->findIndexByName("a_1")).isOK());
    EXPECT_FALSE(collection->details()->isSystemFlagSet(NamespaceDetails::Flag_HaveIdIndex));
    EXPECT_TRUE(catalog->haveIdIndex());  // from the list now
    EXPECT_EQ(catalog->numIndexesReady(), 1);
    EXPECT_EQ(catalog->findIndexByName("a_1"), nullptr);
    EXPECT_EQ(ctx.db()->namespaceIndex().details("test.c.$a_1"), nullptr);
    EXPECT_EQ(countDocumentsWhere(ctx.db()->getCollection("test.system.indexes"), nsIs("test.c")), 1);

    // False spares the _id index, the one index left by now, so the total stays at 1; the call
    // with true below brings it to 0.
    ASSERT_TRUE(catalog->dropAllIndexes(false).isOK());
    EXPECT_EQ(catalog->numIndexesTotal(), 1);
    ASSERT_TRUE(catalog->dropAllIndexes(true).isOK());
    EXPECT_EQ(catalog->numIndexesTotal(), 0);
    EXPECT_FALSE(catalog->haveIdIndex());
    EXPECT_EQ(countDocumentsWhere(ctx.db()->getCollection("test.system.indexes"), nsIs("test.c")), 0);
}

// Stores the same 60 seconds once as an int and once as a double, to show that an update keeps the
// stored type and that this type sets the range accepted.
TEST_F(IndexCatalogTest, ExpireAfterSecondsKeepsItsTypeAndRefusesWhatDoesNotFit) {
    BSONObjBuilder asInt, asDouble;
    asInt.append("e", 60);
    asDouble.append("e", 60.0);
    appendDocuments("test.ttl", {});
    addIndexSlot("test.ttl", key("t", 1), "t_1", expireAfter(asInt.obj().firstElement()));
    addIndexSlot("test.ttl", key("u", 1), "u_1", expireAfter(asDouble.obj().firstElement()));
    addIndexSlot("test.ttl", key("v", 1), "v_1");

    Lock::GlobalWrite lk;
    Client::Context ctx("test.ttl");
    IndexCatalog* catalog = ctx.db()->getCollection("test.ttl")->getIndexCatalog();
    const IndexDescriptor* t = catalog->findIndexByName("t_1");
    // Reads the spec document through the slot's info on each call, so the checks see the stored
    // value and not something remembered by the descriptor.
    auto stored = [&](const char* name) {
        const IndexDescriptor* d = catalog->findIndexByName(name);
        return ctx.db()->getCollection("test.ttl")->docFor(catalog->getIndexDetails(d)->info).getField(
            "expireAfterSeconds");
    };

    ASSERT_TRUE(catalog->setExpireAfterSeconds(t, 3600).isOK());
    EXPECT_EQ(stored("t_1").type(), NumberInt);
    EXPECT_EQ(stored("t_1").numberInt(), 3600);

    // 1LL << 31 is 2147483648, one more than a 32-bit int can hold, so the int field refuses it
    // and keeps 3600.
    const Status tooBig = catalog->setExpireAfterSeconds(t, 1LL << 31);
    EXPECT_EQ(tooBig.code(), ErrorCode::BadValue);
    EXPECT_EQ(stored("t_1").numberInt(), 3600);

    // The same number is accepted here because a double represents it exactly.
    ASSERT_TRUE(catalog->setExpireAfterSeconds(catalog->findIndexByName("u_1"), 1LL << 31).isOK());
    EXPECT_EQ(stored("u_1").type(), NumberDouble);
    EXPECT_EQ(stored("u_1").numberDouble(), 2147483648.0);

    // v_1 was created without expireAfterSeconds; this case throws, unlike the value that is too
    // big, which comes back as a Status.
    EXPECT_THROW(catalog->setExpireAfterSeconds(catalog->findIndexByName("v_1"), 1), MsgAssertionException);
}

// Stores one known special type and one that no plugin provides; both must open as ready indexes,
// each with its own warning in the log.
TEST_F(IndexCatalogTest, NewerTypesOnOlderDataFilesAreServedAsBtrees) {
    appendDocuments("test.geo", {});
    BSONObjBuilder sphere, unknown;
    sphere.append("loc", "2dsphere");
    unknown.append("x", "nosuchtype");
    addIndexSlot("test.geo", sphere.obj(), "loc_2dsphere");
    addIndexSlot("test.geo", unknown.obj(), "x_nosuchtype");
    // Closing first makes the catalog load both key patterns from disk, under the log capture that
    // starts next.
    closeAll();

    unittest::LogCapture logs;
    Client::ReadContext ctx("test.geo");
    const IndexCatalog* catalog = ctx.ctx().db()->getCollection("test.geo")->getIndexCatalog();
    EXPECT_EQ(catalog->numIndexesReady(), 2);
    EXPECT_EQ(logs.count("as ascending since it was created before 2.4 and '2dsphere' was not a valid type"), 1);
    EXPECT_EQ(logs.count("warning: can't find plugin [nosuchtype]"), 1);
}

// An index slot or spec document damaged in the files: the collection is
// refused when it is opened, with an error naming it and the damaged file,
// and nothing is read past the record the slot points at.
TEST_F(IndexCatalogTest, DamagedSlotsAndSpecsAreRefusedNamingTheCollectionAndTheFile) {
    // The stored offsets of the entry's ready-index count and extra-block
    // offset.
    constexpr std::size_t kNIndexes = 188;
    // Both counts and offsets are written as raw bytes at these positions, so a case can store
    // values that the accessors' callers would not.
    constexpr std::size_t kExtraOffset = 408;
    // Declares the bytes to the journal, then copies the first width bytes of value, which on a
    // little-endian machine are its low ones: -1 with width 4 becomes four 0xff bytes, an int of
    // -1.
    auto writeInt = [](void* at, long long value, std::size_t width) {
        std::memcpy(getDur().writingPtr(at, static_cast<unsigned>(width)), &value, width);
    };
    using Damage = std::function<void(NamespaceDetails*, Record*, Extent*)>;
    // Each case changes one thing in a fresh collection. file is the suffix of the file the error
    // must name: ".0" for the data file holding the spec, ".7" for the file a slot points to in
    // vain, ".ns" for the collection's own entry. reason is a part of the message, with numbers in
    // decimal, so 0x7fff0000 shows up as 2147418112.
    const struct {
        const char* what;
        Damage damage;
        const char* file;
        const char* reason;
    } cases[] = {
        {"document larger than its record", [&](NamespaceDetails*, Record* r, Extent*) { writeInt(r->data(), 100000, 4); },
         ".0", "a document of 100000 bytes does not fit its record of"},
        {"record past the end of the file",
         [&](NamespaceDetails*, Record* r, Extent*) { writeInt(&r->lengthWithHeaders(), 0x7fff0000, 4); }, ".0",
         "a record of 2147418112 bytes does not fit the file"},
        {"record too short for a document",
         [&](NamespaceDetails*, Record* r, Extent*) { writeInt(&r->lengthWithHeaders(), 8, 4); }, ".0",
         "a record of 8 bytes does not fit the file"},
        {"record's extent offset after the record",
         [&](NamespaceDetails*, Record* r, Extent*) { writeInt(&r->extentOfs(), 0x7fff0000, 4); }, ".0",
         "the record's extent offset 2147418112 is not before the record"},
        {"extent signature broken", [&](NamespaceDetails*, Record*, Extent* e) { writeInt(&e->magic, 0, 4); },
         ".0", "the record does not lie inside a sound extent"},
        {"record longer than its extent",
         [&](NamespaceDetails*, Record*, Extent* e) { writeInt(&e->length, Extent::HeaderSize + 20, 4); }, ".0",
         "the record does not lie inside a sound extent"},
        {"invalid document", [&](NamespaceDetails*, Record* r, Extent*) { writeInt(r->data() + 4, 0x13, 1); },
         ".0", "invalid bson type"},
        {"slot naming a file that is not there",
         [&](NamespaceDetails* d, Record*, Extent*) { getDur().writing(&d->idx(0))->info = DiskLoc(7, 8192); },
         ".7", ", which is not open"},
        {"slot inside the file header",
         [&](NamespaceDetails* d, Record*, Extent*) { getDur().writing(&d->idx(0))->info = DiskLoc(0, 100); },
         ".0", "the record lies outside the file"},
        {"slot past the end of the file",
         [&](NamespaceDetails* d, Record*, Extent*) { getDur().writing(&d->idx(0))->info = DiskLoc(0, 0x7ffffff0); },
         ".0", "the record lies outside the file"},
        {"more slots than a collection has",
         [&](NamespaceDetails* d, Record*, Extent*) { writeInt(reinterpret_cast<char*>(d) + kNIndexes, 65, 4); },
         ".ns", "65 ready indexes and 0 builds in progress (at most 64 in all)"},
        {"negative slot count",
         [&](NamespaceDetails* d, Record*, Extent*) { writeInt(reinterpret_cast<char*>(d) + kNIndexes, -1, 4); },
         ".ns", "-1 ready indexes"},
        {"extra slots without their block",
         [&](NamespaceDetails* d, Record*, Extent*) { writeInt(reinterpret_cast<char*>(d) + kNIndexes, 11, 4); },
         ".ns", "11 indexes, but no sound first extra block"},
        {"extra block offset pointing away", [&](NamespaceDetails* d, Record*, Extent*) {
             // The count of 11 comes first because it is what makes the catalog look for an extra
             // block at all.
             writeInt(reinterpret_cast<char*>(d) + kNIndexes, 11, 4);
             // Needs all 8 bytes: 1LL << 40 has its single bit above the low 32, so a width of 4
             // would store 0.
             writeInt(reinterpret_cast<char*>(d) + kExtraOffset, 1LL << 40, 8);
         },
         ".ns", "11 indexes, but no sound first extra block"},
    };

    int n = 0;
    for (const auto& c : cases) {
        // A database of its own: a damaged extent stays out of later cases.
        const std::string database = "d" + std::to_string(n++);
        // The cases use d0.c, d1.c and so on, which also gives each its own files, such as d0.ns
        // and d0.0.
        const std::string ns = database + ".c";
        appendDocuments(ns, {});
        addIndexSlot(ns, key("_id", 1), "_id_");
        {
            Lock::GlobalWrite lk;
            Client::Context ctx(ns);
            ExtentManager& em = ctx.db()->getExtentManager();
            NamespaceDetails* details = ctx.db()->namespaceIndex().details(ns);
            // The collection has one slot, so slot 0 and its spec are what every case damages or
            // counts wrongly.
            const DiskLoc specLoc = details->idx(0).info;
            Record* record = em.recordFor(specLoc);
            // The record and its extent are both located before the damage runs, while the offsets
            // leading to them are still intact. The extent lies in the same file as the spec, at
            // the offset its record stores.
            c.damage(details, record, em.getExtent(DiskLoc(specLoc.a(), record->extentOfs()), false));
        }
        // The write lock and the context end with the block above; the reopening below then has to
        // read the damaged bytes from the files.
        closeAll();

        // Created outside thrownException: opening the database must still succeed, and the error
        // has to come from getCollection.
        Client::ReadContext ctx(ns);
        const auto thrown = unittest::thrownException([&] { ctx.ctx().db()->getCollection(ns); });
        // An assertion that stops the test, since the checks below dereference thrown.
        ASSERT_TRUE(thrown.has_value()) << c.what;
        EXPECT_EQ(thrown->code, IndexCatalog::kCorruptIndexCatalogCode) << c.what;
        EXPECT_NE(thrown->message.find("of " + ns), std::string::npos) << c.what << ": " << thrown->message;
        EXPECT_NE(thrown->message.find(c.reason), std::string::npos) << c.what << ": " << thrown->message;
        // Puts together the full path, so for the first case the message must contain the dbpath
        // followed by d0.0.
        const std::string file = (std::filesystem::path(storageGlobalParams.dbpath) / (database + c.file)).string();
        EXPECT_NE(thrown->message.find(file), std::string::npos) << c.what << ": " << thrown->message;
    }
}

// Entries find their slots by name: a slot whose spec repeats another
// slot's name is refused naming the collection, the index and the file,
// where it made the process end.
TEST_F(IndexCatalogTest, ASpecRepeatingAnotherSlotsNameIsRefusedNamingTheIndexAndTheFile) {
    // Two valid indexes are stored first; changing one byte afterwards gives them the same name.
    const std::string ns = "test.twins";
    appendDocuments(ns, {});
    addIndexSlot(ns, key("a", 1), "a_1");
    addIndexSlot(ns, key("b", 1), "b_1");
    {
        Lock::GlobalWrite lk;
        Client::Context ctx(ns);
        ExtentManager& em = ctx.db()->getExtentManager();
        // Slot 1 holds b_1. The name pointer leads into the stored document itself, which is why
        // writing through it changes the file.
        const BSONObj second = em.checkedDocumentAt(ctx.db()->namespaceIndex().details(ns)->idx(1).info).getValue();
        const char* name = second.getField("name").valuestr();
        // Turns "b_1" into "a_1" with the length unchanged, so the document stays valid BSON and
        // the repeated name is the sole reason to refuse it.
        std::memcpy(getDur().writingPtr(const_cast<char*>(name), 1), "a", 1);
    }
    closeAll();

    Client::ReadContext ctx(ns);
    const auto thrown = unittest::thrownException([&] { ctx.ctx().db()->getCollection(ns); });
    ASSERT_TRUE(thrown.has_value());
    EXPECT_EQ(thrown->code, IndexCatalog::kCorruptIndexCatalogCode);
    const std::string file = (std::filesystem::path(storageGlobalParams.dbpath) / "test.0").string();
    // The message names both slots: index 0 as the one that cannot be opened, and index 1 as the
    // one sharing its name, although the changed byte belongs to index 1.
    EXPECT_NE(thrown->message.find("cannot open index 0 (\"a_1\") of " + ns + ", whose spec is at "),
              std::string::npos)
        << thrown->message;
    EXPECT_NE(thrown->message.find(" in data file " + file + ": index 1 has the same name"), std::string::npos)
        << thrown->message;
}

// A stored index name holding a NUL byte (what a refused creation once left
// behind) is refused when the collection is opened, ready or unfinished,
// where an unfinished one made the process end when its build was taken up.
TEST_F(IndexCatalogTest, AStoredIndexNameHoldingANulByteIsRefusedNamingTheIndexAndTheFile) {
    // In this style the child process starts the test binary again and runs this test up to its
    // EXPECT_EXIT, instead of continuing from a fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The two rounds use collections of their own, so the spec altered in the first does not
    // affect the second.
    for (const bool unfinished : {false, true}) {
        SCOPED_TRACE(unfinished ? "unfinished" : "ready");
        const std::string ns = unfinished ? "test.unfinished" : "test.ready";
        appendDocuments(ns, {});
        addIndexSlot(ns, key("a", 1), "a_1", BSONObj(), unfinished);
        {
            Lock::GlobalWrite lk;
            Client::Context ctx(ns);
            ExtentManager& em = ctx.db()->getExtentManager();
            const BSONObj spec = em.checkedDocumentAt(ctx.db()->namespaceIndex().details(ns)->idx(0).info).getValue();
            const char* name = spec.getField("name").valuestr();
            // Overwrites the second character in place. The stored length still covers three
            // characters, while a reader that stops at the NUL sees just "a", the name expected in
            // the message.
            std::memcpy(getDur().writingPtr(const_cast<char*>(name) + 1, 1), "", 1);
        }
        closeAll();

        // Runs in a child process, so an abrupt end there fails this check without ending the test
        // run. The child exits with 0 when the error has the right code, index, collection and
        // file, and with 1 otherwise, after printing the message. The call to
        // takeUnfinishedIndexes carries on to the build if opening the collection did not throw.
        // _Exit leaves without running destructors, so the lock and context are not unwound.
        EXPECT_EXIT(
            {
                Lock::GlobalWrite lk;
                Client::Context ctx(ns);
                const auto thrown = unittest::thrownException(
                    [&] { ctx.db()->getCollection(ns)->getIndexCatalog()->takeUnfinishedIndexes(); });
                const std::string file = (std::filesystem::path(storageGlobalParams.dbpath) / "test.0").string();
                const bool refused = thrown && thrown->code == IndexCatalog::kCorruptIndexCatalogCode &&
                    thrown->message.find("cannot open index 0 (\"a\") of " + ns) != std::string::npos &&
                    thrown->message.find(" in data file " + file + ": the index name holds a NUL byte") !=
                        std::string::npos;
                std::cerr << (thrown ? thrown->message : std::string("nothing thrown")) << std::endl;
                std::_Exit(refused ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
}  // namespace telvo
