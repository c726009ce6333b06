/*
 * Exercises a database's life through real files in the fixture's directory: naming, opening,
 * lookup, creation, drop, rename, index loading and profiling. Tests about stored data usually
 * write with the fixture's helpers, call closeAll so that nothing stays open, and then inspect
 * what a new context loads. A plain Client::Context is built only under Lock::GlobalWrite, whereas
 * ReadContext and WriteContext are used without an outer lock. Lookups are compared by object
 * address as well as by content, since repeated lookups must give the same Collection until it is
 * dropped, renamed or forgotten.
 */
#include "telvo/db/catalog/database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "telvo/db/catalog/catalog_test_fixture.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/catalog/collection_iterator.h"
#include "telvo/unittest/exception_code.h"

namespace telvo {
namespace {

using unittest::thrownException;

// Each refused name pins one rule, and "a. b" pins an order: it holds both a dot and a space and
// must get the dot's error. The names "con1", "com10" and "console" show that a reserved word
// counts only as the whole name, while "Con" shows that case is ignored and the message keeps the
// caller's spelling.
TEST(DatabaseName, RulesInTheirOrder) {
    // 63 characters is the longest accepted length; adding one x gives 64, the shortest refused
    // one.
    const std::string longest(63, 'x');
    const struct {
        std::string name;
        const char* error;  // null: accepted
    } cases[] = {
        {"test", nullptr},
        {longest, nullptr},
        {"con1", nullptr},
        {"com10", nullptr},
        {"console", nullptr},
        {"", "db name is empty"},
        {longest + "x", "db name is too long"},
        {"a.b", "db name cannot contain a ."},
        {"a b", "db name cannot contain a space"},
        {"a. b", "db name cannot contain a ."},
        {"Con", "db name \"Con\" is a reserved name"},
        {"lpt9", "db name \"lpt9\" is a reserved name"},
        {"NUL", "db name \"NUL\" is a reserved name"},
    };
    for (const auto& c : cases) {
        const Status status = Database::validateDBName(c.name);
        if (!c.error) {
            EXPECT_TRUE(status.isOK()) << c.name;
        } else {
            EXPECT_EQ(status.code(), ErrorCode::BadValue) << c.name;
            EXPECT_EQ(status.reason(), c.error) << c.name;
        }
    }
}

class DatabaseOpenTest : public unittest::DatabaseTest {
protected:
    // Looks at the directory itself, so asking about a file neither opens nor creates a database.
    bool fileExists(const std::string& name) const {
        return std::filesystem::exists(dir.path() / name);
    }
};

TEST_F(DatabaseOpenTest, NewDatabaseCreatesNoFilesUntilWritten) {
    Lock::GlobalWrite lk;
    Client::Context ctx("fresh.c");
    EXPECT_TRUE(ctx.justCreated());
    EXPECT_TRUE(ctx.db()->isOk());
    EXPECT_EQ(ctx.db()->getCollection("fresh.c"), nullptr);
    // Checked after the failed lookup, so neither opening the database nor asking for a collection
    // may have made a file.
    EXPECT_FALSE(fileExists("fresh.ns"));
    EXPECT_FALSE(fileExists("fresh.0"));
}

TEST_F(DatabaseOpenTest, InvalidNameIsRefusedWhenOpened) {
    Lock::GlobalWrite lk;
    // The context is built inside the lambda so that the exception from its constructor reaches
    // thrownException. The message is the name check's reason with the status code's name in
    // front.
    const auto thrown = thrownException([] { Client::Context ctx(std::string(64, 'y')); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code, 10028);
    EXPECT_EQ(thrown->message, "BadValue db name is too long");
}

TEST_F(DatabaseOpenTest, NameDifferingOnlyInCaseIsRefused) {
    // An empty document list still creates the collection, and closeAll then closes the database,
    // so "Test" has to clash with one that is no longer open.
    appendDocuments("test.c", {});
    closeAll();
    Lock::GlobalWrite lk;
    const auto thrown = thrownException([] { Client::Context ctx("Test.c"); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code, 13297);
    EXPECT_EQ(thrown->message, "db already exists with different case already have: [test] trying to create [Test]");
}

TEST_F(DatabaseOpenTest, CollectionsAreFoundAndIterated) {
    appendDocuments("test.c", {idDocument(0), idDocument(1)});
    // The second call must extend the existing collection: two documents and one more make the 3
    // records expected below.
    appendDocuments("test.c", {idDocument(2)});
    closeAll();

    Client::ReadContext ctx("test.c");
    Collection* collection = ctx.ctx().db()->getCollection("test.c");
    ASSERT_NE(collection, nullptr);
    EXPECT_EQ(collection, ctx.ctx().db()->getCollection("test.c"));
    EXPECT_EQ(collection->numRecords(), 3);
    EXPECT_EQ(ctx.ctx().db()->getCollection("test.missing"), nullptr);

    // A null DiskLoc starts at the end the direction implies: 1 yields the ids 0, 1, 2 and -1
    // yields 2, 1, 0.
    std::unique_ptr<CollectionIterator> it(collection->getIterator(DiskLoc(), false, 1));
    int expected = 0;
    while (!it->isEOF()) {
        EXPECT_EQ(collection->docFor(it->getNext()).getField("_id").numberInt(), expected);
        ++expected;
    }
    // Without this count an iterator that was at its end from the start would pass the loop
    // unnoticed.
    EXPECT_EQ(expected, 3);

    std::unique_ptr<CollectionIterator> backwards(collection->getIterator(DiskLoc(), false, -1));
    for (int id = 2; id >= 0; --id)
        EXPECT_EQ(collection->docFor(backwards->getNext()).getField("_id").numberInt(), id);
    EXPECT_TRUE(backwards->isEOF());

    std::list<std::string> names;
    ctx.ctx().db()->namespaceIndex().getNamespaces(names);
    // Comparing the whole list also shows that asking for "test.missing" added no namespace.
    EXPECT_EQ(names, std::list<std::string>{"test.c"});
}

TEST_F(DatabaseOpenTest, ALongNameIsFoundByItsBytesAlone) {
    const std::string ns = "test.a_collection_name_longer_than_a_short_string";
    appendDocuments(ns, {idDocument(0)});
    closeAll();

    Client::ReadContext ctx(ns);
    Database* db = ctx.ctx().db();
    Collection* collection = db->getCollection(ns);
    ASSERT_NE(collection, nullptr);
    const std::string longer = ns + "_and_more";
    // The StringData ends after ns.size() bytes, but the memory behind it goes on with "_and_more"
    // instead of a terminator. A lookup that read past the given length would miss the collection.
    EXPECT_EQ(collection, db->getCollection(StringData(longer.data(), ns.size())));
    // The reverse case: a name that merely begins with an existing one is not found, and the miss
    // must not disturb the lookup that follows.
    EXPECT_EQ(db->getCollection(longer), nullptr);
    EXPECT_EQ(collection, db->getCollection(ns));
}

// A run of creations, drops and renames from a fixed seed, with the names a
// step touched looked up first after it and then every name: a lookup finds
// exactly the collections the namespace file lists, each under its own name,
// and a name asked again with nothing dropped or renamed between gives the
// same object. The runs span fewer names than the lookups remember, about as
// many, and more.
TEST_F(DatabaseOpenTest, LookupsFollowCreationsDropsAndRenames) {
    Lock::GlobalWrite lk;
    Client::Context ctx("look.a");
    Database* db = ctx.db();
    // The count is part of each name, as in "look.r3_0", so collections left by one run are not
    // met by the next.
    for (const int nameCount : {3, 15, 16, 17, 24}) {
        std::vector<std::string> names;
        for (int i = 0; i < nameCount; ++i)
            names.push_back("look.r" + std::to_string(nameCount) + "_" + std::to_string(i));
        // The object each name gave since it was last dropped or renamed; a name without an entry
        // may give any object once.
        std::map<std::string, Collection*> found;
        // mt19937 yields the same numbers on every platform, and reducing them with % keeps that,
        // so a failing step can be repeated.
        std::mt19937 random(20261220 + nameCount);
        int created = 0;
        int dropped = 0;
        int renamed = 0;
        for (int step = 0; step < 20 * nameCount; ++step) {
            const std::string& ns = names[random() % nameCount];
            const std::string& other = names[random() % nameCount];
            switch (random() % 3) {
                case 0:
                    // This lookup, like those guarding the other cases, runs just before the
                    // change, so the answer it leaves behind is the one that may be stale
                    // afterwards. Here a miss must not hide the new collection.
                    if (!db->getCollection(ns)) {
                        ASSERT_NE(db->createCollection(ns), nullptr);
                        ++created;
                    }
                    break;
                case 1:
                    if (db->getCollection(ns)) {
                        ASSERT_TRUE(db->dropCollection(ns).isOK());
                        ++dropped;
                    }
                    found.erase(ns);
                    break;
                default:
                    // Both draws can pick the same name, and the target may exist already; such
                    // steps rename nothing.
                    if (ns != other && db->getCollection(ns) && !db->getCollection(other)) {
                        ASSERT_TRUE(db->renameCollection(ns, other, false).isOK());
                        ++renamed;
                    }
                    // Both entries go even when the rename was skipped, so the next lookup of
                    // either name records its object afresh.
                    found.erase(ns);
                    found.erase(other);
                    break;
            }
            std::list<std::string> listed;
            db->namespaceIndex().getNamespaces(listed);
            // The touched names come first, before lookups of other names can push them out of
            // what is remembered. They are asked again within the full list, where the answer must
            // be the same object.
            std::vector<std::string> asked = {ns, other};
            asked.insert(asked.end(), names.begin(), names.end());
            for (const std::string& name : asked) {
                SCOPED_TRACE(name + " after step " + std::to_string(step));
                Collection* collection = db->getCollection(name);
                const bool isListed = std::find(listed.begin(), listed.end(), name) != listed.end();
                // The namespace file's own listing is the reference: a null for a listed name and
                // an object for an unlisted one both fail.
                ASSERT_EQ(collection != nullptr, isListed);
                if (!collection)
                    continue;
                EXPECT_EQ(collection->ns(), name);
                // emplace inserts only when the name has no entry, and its iterator points at the
                // entry either way. A first lookup therefore compares with itself, a later one
                // with the object remembered.
                const auto [earlier, first] = found.emplace(name, collection);
                EXPECT_EQ(earlier->second, collection);
            }
        }
        // A run in which one kind of change never happened would prove nothing about it, so each
        // kind must have occurred at least once.
        EXPECT_GT(created, 0);
        EXPECT_GT(dropped, 0);
        EXPECT_GT(renamed, 0);
    }
    // A name of another database is refused even right after a lookup.
    if (!db->getCollection("look.a"))
        ASSERT_NE(db->createCollection("look.a"), nullptr);
    ASSERT_NE(db->getCollection("look.a"), nullptr);
    EXPECT_TRUE(thrownException([&] { db->getCollection("other.a"); }).has_value());
}

// A collection object forgotten right after a lookup found it is not
// answered again: the next lookup finds what the namespace file holds, a new
// object or nothing.
TEST_F(DatabaseOpenTest, ALookupRightAfterItsCollectionIsForgottenFindsWhatTheFileHolds) {
    Lock::GlobalWrite lk;
    Client::Context ctx("forget.a");
    Database* db = ctx.db();
    for (const bool namespaceKept : {true, false}) {
        SCOPED_TRACE(namespaceKept ? "namespace kept" : "namespace removed");
        const std::string ns = namespaceKept ? "forget.kept" : "forget.gone";
        ASSERT_NE(db->createCollection(ns), nullptr);
        // This lookup has to come directly before the clearing, so that the object to be forgotten
        // is the one found last.
        ASSERT_NE(db->getCollection(ns), nullptr);
        // Forgets the object only; the namespace entry stays until kill_ns, which is why the first
        // round must find the collection again.
        db->_clearCollectionCache(ns);
        if (!namespaceKept)
            db->namespaceIndex().kill_ns(ns);
        Collection* const found = db->getCollection(ns);
        ASSERT_EQ(found != nullptr, namespaceKept);
        if (found) {
            EXPECT_EQ(found->ns(), ns);
            // The address of the details ties the object to the entry the namespace index holds
            // now.
            EXPECT_EQ(found->details(), db->namespaceIndex().details(ns));
        }
    }
}

// Readers on several threads, each under the database's read lock, between
// a writer's drops and creations of one name under its write lock: every
// lookup finds a kept name's collection under that name, and the churned
// name's current collection or nothing. Once the writer has ended, with the
// churned name created, each reader finds it.
TEST_F(DatabaseOpenTest, ReadersOnSeveralThreadsFindEachNameBetweenDropsAndCreations) {
    const std::vector<std::string> kept = {"race.a", "race.b"};
    const std::string churned = "race.c";
    {
        // The context ends with this block, before any reader starts, so its write lock cannot
        // hold them up.
        Client::WriteContext ctx("race.a");
        for (const std::string& ns : {kept[0], kept[1], churned})
            ASSERT_NE(ctx.ctx().db()->createCollection(ns), nullptr);
    }
    constexpr int kReaders = 3;
    constexpr int kLookups = 3000;
    // The name starts created, so churn 1 drops it, churn 2 creates it again and churn 60 creates
    // it last.
    constexpr int kChurns = 60;  // even: the churned name ends created
    std::atomic<int> wrongAnswers{0};
    std::atomic<int> churnedFound{0};
    std::promise<void> writerEnded;
    const std::shared_future<void> ended = writerEnded.get_future().share();
    std::vector<std::thread> readers;
    // The readers are joined however the writer's loop ends.
    struct JoinAll {
        std::vector<std::thread>& threads;
        // Runs before the counters and the promise are destroyed, because joinAll is declared
        // after them; the threads use them by reference. After the ordinary join below no thread
        // is joinable, and this does nothing.
        ~JoinAll() {
            for (std::thread& thread : threads) {
                if (thread.joinable())
                    thread.join();
            }
        }
    } joinAll{readers};
    for (int t = 0; t < kReaders; ++t) {
        // The reader's number is copied because the loop goes on changing t; everything else
        // captured outlives the threads.
        readers.emplace_back([&, t] {
            Client::initThread("lookups");
            const auto lookUp = [&](const std::string& ns) {
                const bool isChurned = ns == churned;
                Client::ReadContext ctx(ns);
                Database* db = ctx.ctx().db();
                Collection* const found = db->getCollection(ns);
                if (found)
                    churnedFound += isChurned;
                // Both sides are read under one read lock, so the writer cannot change the name
                // between them. Finding nothing is right only for the churned name, and only while
                // the namespace index lacks it too.
                const bool right = found ? found->ns() == ns && found->details() == db->namespaceIndex().details(ns)
                                         : isChurned && !db->namespaceIndex().details(ns);
                if (!right)
                    ++wrongAnswers;
                // Gives back a bool, not the pointer, since the read lock ends here and the
                // collection may be dropped next.
                return found != nullptr;
            };
            // Every third lookup takes the churned name, 1000 of 3000 for each reader. Adding t
            // shifts the kept names: reader 0 starts with "race.a", reader 1 with "race.b".
            for (int i = 0; i < kLookups; ++i)
                lookUp(i % 3 == 2 ? churned : kept[(i + t) % 2]);
            // A timeout counts as a wrong answer and skips the lookup. Otherwise the churned name
            // must be found, which also makes churnedFound positive.
            if (ended.wait_for(std::chrono::seconds(60)) != std::future_status::ready || !lookUp(churned))
                ++wrongAnswers;
            cc().shutdown();
            Client::detachThread(std::string());
        });
    }
    {
        // Set however the loop ends, so that no reader waits for it longer.
        struct SetOnExit {
            std::promise<void>& promise;
            // The enclosing block ends before joinAll is destroyed, even when a failed ASSERT
            // returns from the test. In the other order the join would wait for readers that are
            // themselves waiting up to 60 seconds for this signal.
            ~SetOnExit() {
                promise.set_value();
            }
        } signal{writerEnded};
        for (int churn = 0; churn < kChurns; ++churn) {
            // A new context for each churn releases the write lock in between, which lets readers
            // in at both states of the name.
            Client::WriteContext ctx(churned);
            Database* db = ctx.ctx().db();
            if (db->getCollection(churned))
                ASSERT_TRUE(db->dropCollection(churned).isOK());
            else
                ASSERT_NE(db->createCollection(churned), nullptr);
        }
    }
    // The counters are final only once all readers have ended, so the join precedes the checks.
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(wrongAnswers.load(), 0);
    EXPECT_GT(churnedFound.load(), 0);
}

TEST_F(DatabaseOpenTest, OpeningForReadingWritesNothing) {
    appendDocuments("test.c", {idDocument(1)});
    closeAll();
    // Taken after closeAll, so that writes made while closing are not blamed on the read.
    const auto before = std::filesystem::last_write_time(dir.path() / "test.ns");

    Client::ReadContext ctx("test.c");
    ASSERT_NE(ctx.ctx().db()->getCollection("test.c"), nullptr);
    EXPECT_EQ(ctx.ctx().db()->namespaceIndex().details("test.$freelist"), nullptr);
    EXPECT_FALSE(ctx.ctx().db()->getExtentManager().hasFreeList());
    EXPECT_EQ(std::filesystem::last_write_time(dir.path() / "test.ns"), before);
}

TEST_F(DatabaseOpenTest, BlankCollectionNameIsRefusedBeforeAnythingIsWritten) {
    Lock::GlobalWrite lk;
    Client::Context ctx("blank.x");
    const auto thrown = thrownException([&] { ctx.db()->createCollection("blank."); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code, 17316);
    EXPECT_EQ(ctx.db()->namespaceIndex().details("blank."), nullptr);
    // A creation would also have entered the name in this catalog collection, so its absence shows
    // how early the refusal came.
    EXPECT_EQ(ctx.db()->getCollection("blank.system.namespaces"), nullptr);
}

// A new collection is whole at once: its namespace with a first extent,
// its catalog entry, its _id index in a slot and in system.indexes, and the
// index keeps the documents inserted next.
TEST_F(DatabaseOpenTest, CreationMakesSpaceCatalogEntryAndIdIndex) {
    Lock::GlobalWrite lk;
    Client::Context ctx("made.c");
    Collection* collection = ctx.db()->createCollection("made.c");
    ASSERT_NE(collection, nullptr);
    EXPECT_FALSE(collection->details()->firstExtent().isNull());
    EXPECT_TRUE(collection->getIndexCatalog()->haveIdIndex());
    // haveIdIndex can be true from a flag alone, so the descriptor is looked up as well.
    const IndexDescriptor* id = collection->getIndexCatalog()->findIdIndex();
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->indexName(), "_id_");

    std::unique_ptr<CollectionIterator> specs(
        ctx.db()->getCollection("made.system.indexes")->getIterator(DiskLoc(), false, 1));
    ASSERT_FALSE(specs->isEOF());
    EXPECT_EQ(specs->getNext().obj().getField("ns").str(), "made.c");

    ASSERT_TRUE(collection->insertDocument(idDocument(1), false).isOK());
    const StatusWith<DiskLoc> again = collection->insertDocument(idDocument(1), false);
    EXPECT_EQ(again.getStatus().code(), ErrorCode::DuplicateKey);
    // The refused duplicate must leave no record behind, not just no key.
    EXPECT_EQ(collection->numRecords(), 1);
}

TEST_F(DatabaseOpenTest, RequiresIdIndexExceptForCatalogAndOplogNamespaces) {
    // Being a system namespace does not exempt by itself: users and js need the index, while
    // indexes, namespaces and profile do not. A dollar sign exempts, and in "local" so do names
    // under "local.oplog.", but "local.other" is ordinary.
    const struct {
        const char* ns;
        bool required;
    } cases[] = {
        {"db.c", true},
        {"db.system.users", true},
        {"db.system.js", true},
        {"db.system.indexes", false},
        {"db.system.namespaces", false},
        {"db.system.profile", false},
        {"db.a$b", false},
        {"local.oplog.rs", false},
        {"local.oplog.foo", false},
        {"local.other", true},
    };
    Lock::GlobalWrite lk;
    for (const auto& c : cases) {
        Client::Context ctx(c.ns);
        NamespaceIndex& ni = ctx.db()->namespaceIndex();
        // The question depends on the name, so a bare namespace entry with a null extent is
        // enough, without createCollection.
        if (!ni.details(c.ns))
            ni.add_ns(c.ns, DiskLoc(), false);
        Collection* collection = ctx.db()->getCollection(c.ns);
        ASSERT_NE(collection, nullptr) << c.ns;
        EXPECT_EQ(collection->requiresIdIndex(), c.required) << c.ns;
    }
}

TEST_F(DatabaseOpenTest, HaveIdIndexFromTheSystemFlag) {
    appendDocuments("test.flag", {});
    Lock::GlobalWrite lk;
    Client::Context ctx("test.flag");
    Collection* collection = ctx.db()->getCollection("test.flag");
    EXPECT_FALSE(collection->getIndexCatalog()->haveIdIndex());
    collection->details()->setSystemFlag(NamespaceDetails::Flag_HaveIdIndex);
    EXPECT_TRUE(collection->getIndexCatalog()->haveIdIndex());
    // The flag answers haveIdIndex by itself, but no index slot exists, so a caller needing the
    // descriptor can still get null.
    EXPECT_EQ(collection->getIndexCatalog()->findIdIndex(), nullptr);
}

TEST_F(DatabaseOpenTest, IndexesLoadFromTheirSlotsAndSpecDocuments) {
    appendDocuments("test.c", {});
    BSONObjBuilder idKey;
    idKey.append("_id", 1);
    addIndexSlot("test.c", idKey.obj(), "_id_");
    BSONObjBuilder compound;
    compound.append("a", 1);
    compound.append("b", -1);
    // The extra field sets version 0 for this index; the _id index is added without one and must
    // load as version 1.
    BSONObjBuilder versionZero;
    versionZero.append("v", 0);
    addIndexSlot("test.c", compound.obj(), "a_1_b_-1", versionZero.obj());
    closeAll();

    Client::ReadContext ctx("test.c");
    Collection* collection = ctx.ctx().db()->getCollection("test.c");
    ASSERT_NE(collection, nullptr);
    const IndexCatalog* catalog = collection->getIndexCatalog();
    EXPECT_EQ(catalog->numIndexesReady(), 2);
    EXPECT_TRUE(catalog->haveIdIndex());

    const IndexDescriptor* id = catalog->findIdIndex();
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->indexName(), "_id_");
    EXPECT_EQ(id->indexNamespace(), "test.c.$_id_");
    EXPECT_TRUE(id->unique());
    EXPECT_EQ(id->version(), 1);

    const IndexDescriptor* ab = catalog->findIndexByName("a_1_b_-1");
    ASSERT_NE(ab, nullptr);
    EXPECT_EQ(ab->version(), 0);
    EXPECT_EQ(ab->getNumFields(), 2);
    EXPECT_FALSE(ab->isIdIndex());
    EXPECT_EQ(ab->parentNS(), "test.c");
    BSONObjBuilder prefix;
    prefix.append("a", 1);
    // The prefix {a: 1} matches the leading field of {a: 1, b: -1} and must give the very
    // descriptor found by name.
    EXPECT_EQ(catalog->findIndexByPrefix(prefix.obj(), true), ab);
}

TEST_F(DatabaseOpenTest, HashedIdIndexDoesNotCount) {
    appendDocuments("test.h", {});
    BSONObjBuilder hashed;
    hashed.append("_id", "hashed");
    addIndexSlot("test.h", hashed.obj(), "_id_hashed");
    closeAll();

    Client::ReadContext ctx("test.h");
    const IndexCatalog* catalog = ctx.ctx().db()->getCollection("test.h")->getIndexCatalog();
    // The count proves that the index was loaded, so the false below comes from its hashed key and
    // not from a missing index.
    EXPECT_EQ(catalog->numIndexesReady(), 1);
    EXPECT_FALSE(catalog->haveIdIndex());
}

TEST_F(DatabaseOpenTest, ProfilingLevels) {
    Lock::GlobalWrite lk;
    Client::Context ctx("prof.c");
    std::string errmsg;
    EXPECT_TRUE(ctx.db()->setProfilingLevel(0, errmsg));
    // 3 and -1 are the nearest values outside the accepted range 0 to 2.
    for (int bad : {3, -1}) {
        EXPECT_FALSE(ctx.db()->setProfilingLevel(bad, errmsg));
        EXPECT_EQ(errmsg, "profiling level has to be >=0 and <= 2");
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "prof.ns"));
}

// Switching profiling on makes the database's capped profile collection.
TEST_F(DatabaseOpenTest, ProfilingOnCreatesTheCappedProfileCollection) {
    Lock::GlobalWrite lk;
    Client::Context ctx("prof.c");
    std::string errmsg;
    ASSERT_TRUE(ctx.db()->setProfilingLevel(2, errmsg)) << errmsg;
    Collection* profile = ctx.db()->getCollection("prof.system.profile");
    ASSERT_NE(profile, nullptr);
    EXPECT_TRUE(profile->isCapped());
    EXPECT_EQ(ctx.db()->getProfilingLevel(), 2);
    // Switching off must also succeed while the profile collection exists.
    EXPECT_TRUE(ctx.db()->setProfilingLevel(0, errmsg));
}

}  // namespace
}  // namespace telvo
