/*
 * Runs replication log entries through applyOperation and checks what the collections hold
 * afterwards, and which errors, log lines and counter changes result. Most tests follow one path:
 * the fixture prepares test.c, applies an entry under the global write lock, then reads the
 * collection back as text. Table tests compare with fixed expectations, while the generated ones
 * compute one result in two ways and need no expected values. Their random seeds are fixed, so a
 * failing round comes back on the next run. Setting TELVO_LONG_DIFFERENTIAL raises their number of
 * rounds.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/bson/oid.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/namespace_string.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/operation/op_counters.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/db/prefetch/prefetch.h"
#include "telvo/db/repl/oplog/oplog.h"
#include "telvo/db/repl/oplog/oplog_test_support.h"
#include "telvo/unittest/bounded_wait.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/log_level.h"

namespace telvo {
namespace {

using unittest::thrownException;

// The helpers are static and keep nothing between calls, so the only state a test carries from one
// call to the next is in the database. Those that lock hold the lock only until they return. The
// bool that apply returns is the failure flag of applyOperation: false means applied, or rightly
// skipped, and true means an update that could not be carried out.
class ApplyOperationTest : public unittest::OplogTest {
protected:
    // Applies the entry in a context on its namespace (or "test.c") under
    // the global write lock.
    static bool apply(const BSONObj& entry, bool convertUpdateToUpsert = false, bool fromRepl = true) {
        // The global lock covers every database, so the entry may name another one than the
        // context does. This matters for entries whose fields repeat, and it is also why the test
        // of the lock check cannot go through this helper.
        Lock::GlobalWrite lock;
        const BSONElement ns = entry.getField("ns");
        // An entry with an empty ns, such as a no-op, or with a number there still needs some
        // context to reach applyOperation, which then judges the ns itself. The fallback lets the
        // malformed entries be refused by the applier and not by the test's own set-up.
        Client::Context ctx(ns.type() == String && !ns.str().empty() ? ns.str() : std::string("test.c"));
        return applyOperation(entry, fromRepl, convertUpdateToUpsert);
    }
    // Entries given as text are applied as coming from replication. To choose the other source a
    // test must parse the entry and use the overload above.
    static bool apply(const char* json, bool convertUpdateToUpsert = false) {
        return apply(fromjson(json), convertUpdateToUpsert);
    }

    // The array is wrapped as the field "a" of an object for parsing, and its elements are then
    // inserted one by one in array order. An empty array inserts nothing and so creates no
    // collection.
    static void insert(const char* ns, const char* jsonArray) {
        DBDirectClient client(DirectPrivilege::kInternal);
        const BSONObj holder = fromjson(std::string("{a: ") + jsonArray + "}");
        for (BSONObjIterator it(holder.getObjectField("a")); it.hasMore();)
            client.insert(ns, it.next().embeddedObject());
    }

    // test.c dropped and, unless jsonArray is null, made anew with its
    // documents.
    static void refill(const char* jsonArray) {
        {
            DBDirectClient client(DirectPrivilege::kInternal);
            client.dropCollection("test.c");
        }
        // Null and "[]" both leave test.c missing, since an empty array makes no insert. The
        // update cases that start from "[]" rely on this when they expect "none" after a failed
        // update. A test that needs an existing empty collection must create it itself.
        if (jsonArray)
            insert("test.c", jsonArray);
    }

    // The documents of ns as text, in natural order, without a generated
    // ObjectId _id; "none" when the collection does not exist.
    static std::string contents(const std::string& ns) {
        {
            // The lookup has its own scope, so the lock and context are gone before the documents
            // are read. An existing collection without documents gives an empty text, which keeps
            // it apart from a missing one.
            Lock::GlobalWrite lock;
            Client::Context ctx(ns);
            if (!ctx.db()->getCollection(ns))
                return "none";
        }
        std::string text;
        for (const BSONObj& doc : documents(ns)) {
            BSONObjBuilder shown;
            for (BSONObjIterator it(doc); it.hasMore();) {
                const BSONElement e = it.next();
                // Only an _id of type ObjectId is left out, because its value differs from run to
                // run. An _id of any other type stays in the text, so a wrong or changed one shows
                // up in the comparison.
                if (!(e.fieldNameSlice() == "_id" && e.type() == ObjectId))
                    shown.append(e);
            }
            text += shown.obj().toString() + ";";
        }
        return text;
    }

    // A missing collection counts as having no index, so callers may ask before the collection
    // exists. The lock is taken anew on each call, which lets this be polled while another thread
    // builds the index.
    static bool hasIndex(const std::string& ns, const char* name) {
        Lock::GlobalWrite lock;
        Client::Context ctx(ns);
        Collection* const collection = ctx.db()->getCollection(ns);
        return collection && collection->getIndexCatalog()->findIndexByName(name);
    }
};

// Entries have to be repeatable: the second application meets the result of the first and must
// neither report failure nor change the data. For the delete, the first pass removes _id 1 and the
// second finds nothing to remove, yet both return false and leave { _id: 2 }.
TEST_F(ApplyOperationTest, EveryKindOfEntryAppliedTwiceLeavesTheSameData) {
    struct Case {
        const char* name;
        const char* before;  // documents of test.c, a JSON array
        const char* entry;
        const char* after;
    };
    // The last two expectations differ in meaning: "none" after the drop says that the collection
    // is gone, while the empty text after the creation says that it exists and holds nothing. The
    // entry without _id expects a single { x: 5 } after both passes, its generated _id being
    // hidden by contents.
    const std::vector<Case> cases = {
        {"insert", "[]", "{op: 'i', ns: 'test.c', o: {_id: 1, x: 1}}", "{ _id: 1, x: 1 };"},
        {"insert over an older version", "[{_id: 1, x: 0}]", "{op: 'i', ns: 'test.c', o: {_id: 1, x: 1}}",
         "{ _id: 1, x: 1 };"},
        {"insert without _id", "[]", "{op: 'i', ns: 'test.c', o: {x: 5}}", "{ x: 5 };"},
        {"modifier update", "[{_id: 1, x: 1}]", "{op: 'u', ns: 'test.c', o2: {_id: 1}, o: {$set: {x: 2}}}",
         "{ _id: 1, x: 2 };"},
        {"replacement update", "[{_id: 1, x: 1}]", "{op: 'u', ns: 'test.c', o2: {_id: 1}, o: {_id: 1, y: 3}}",
         "{ _id: 1, y: 3 };"},
        {"delete", "[{_id: 1}, {_id: 2}]", "{op: 'd', ns: 'test.c', o: {_id: 1}}", "{ _id: 2 };"},
        {"database declaration", "[{_id: 1}]", "{op: 'db', ns: 'test', o: {}}", "{ _id: 1 };"},
        {"no-op", "[{_id: 1}]", "{op: 'n', ns: '', o: {msg: 'hello'}}", "{ _id: 1 };"},
        {"command", "[{_id: 1}]", "{op: 'c', ns: 'test.$cmd', o: {drop: 'c'}}", "none"},
        {"collection creation", "[]", "{op: 'c', ns: 'test.$cmd', o: {create: 'c', capped: true, size: 4096}}", ""},
    };
    for (const Case& c : cases) {
        refill(c.before);
        EXPECT_FALSE(apply(c.entry)) << c.name;
        EXPECT_EQ(contents("test.c"), c.after) << c.name;
        EXPECT_FALSE(apply(c.entry)) << c.name;
        EXPECT_EQ(contents("test.c"), c.after) << c.name << ", applied again";
    }
}

// An insert entry stores what the upsert of its document by _id stores, also
// where the document cannot simply be inserted as it stands.
// The two roads of an insert entry, held against each other over generated
// documents: applied as an insert entry (which may store the document
// directly) and as the upsert by _id that an insert entry stands for, over
// the same earlier contents, the collections end up byte for byte alike:
// with and without an _id index, under a unique index on another field, and
// in a capped collection already holding its most documents.
TEST_F(ApplyOperationTest, AnInsertEntryAndItsUpsertByIdStoreTheSameOverGeneratedDocuments) {
    // With a constant seed the same documents come up on each run. Adding or removing a single
    // draw shifts everything generated after it, so a round number from a failure message is only
    // good for unchanged generating code.
    std::mt19937 random(20261217);
    // Gives a number from 0 to n - 1. The argument must be positive, since zero would make the
    // remainder undefined.
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    // One key can appear as an int, a long, a double, a string or an object. The three numeric
    // forms of a key compare equal as _id, so an entry with a long 2 can meet an earlier document
    // with a double 2.0, where the stored _id has to keep its type.
    const auto idValue = [&](BSONObjBuilder& b, const char* name, int key) {
        switch (pick(5)) {
            case 0:
                b.append(name, key);
                break;
            case 1:
                b.append(name, static_cast<long long>(key));
                break;
            case 2:
                b.append(name, key + 0.0);
                break;
            case 3:
                b.append(name, "k" + std::to_string(key));
                break;
            default:
                b.append(name, BSONObjBuilder().append("k", key).obj());
        }
    };
    // Builds a document whose _id comes first in about three of four cases and last otherwise,
    // with up to three fields between. Field names are drawn from f0 to f2 and may repeat within
    // one document. The version, 0 for earlier documents and 1 for the entry's, makes old and new
    // values differ.
    const auto document = [&](int key, int version) {
        BSONObjBuilder doc;
        const bool idFirst = pick(4) != 0;
        if (idFirst)
            idValue(doc, "_id", key);
        for (int field = 0, fields = pick(4); field < fields; ++field) {
            const std::string name = "f" + std::to_string(pick(3));
            switch (pick(4)) {
                case 0:
                    doc.append(name, version);
                    break;
                case 1:
                    doc.append(name, BSONObjBuilder().append("v", version).append("w", "x").obj());
                    break;
                case 2:
                    // Adding one to the version keeps the high half above zero: version 0 gives 1
                    // << 32 | 1 and version 1 gives 2 << 32 | 1. An empty timestamp would be
                    // replaced by the time of its write, and the two collections, written one
                    // after the other, could then differ for no fault of the applier.
                    doc.appendTimestamp(name, (static_cast<unsigned long long>(version + 1) << 32) | 1);
                    break;
                default:
                    doc.append(name, std::string(static_cast<std::size_t>(pick(40)), 'a'));
            }
        }
        if (!idFirst)
            idValue(doc, "_id", key);
        return doc.obj();
    };
    enum class Kind { kIdIndex, kNoIdIndex, kUniqueField, kFullCapped };
    // The ordinary collection with an _id index is listed twice, so it gets about two rounds in
    // five and each other kind one in five.
    constexpr Kind kKinds[] = {Kind::kIdIndex, Kind::kIdIndex, Kind::kNoIdIndex, Kind::kUniqueField, Kind::kFullCapped};
    // Only the presence of the variable counts; its value is not read.
    const int rounds = std::getenv("TELVO_LONG_DIFFERENTIAL") ? 20000 : 300;
    for (int round = 0; round < rounds; ++round) {
        const Kind kind = kKinds[pick(5)];
        const bool idIndex = kind != Kind::kNoIdIndex;
        std::vector<BSONObj> before;
        // A capped collection gets exactly two documents, with keys 0 and 1, to match its maximum
        // of two. The other kinds get none to two documents with keys from 0 to 3, which may
        // coincide.
        for (int i = 0, n = kind == Kind::kFullCapped ? 2 : pick(3); i < n; ++i)
            before.push_back(document(kind == Kind::kFullCapped ? i : pick(4), 0));
        // The key is drawn from the same small range as the earlier ones, so the entry sometimes
        // replaces a document and sometimes adds one.
        const BSONObj doc = document(pick(4), 1);
        // Both collections are dropped and rebuilt in every round from the same vector of
        // documents in the same order. Whatever an earlier insert does about a repeated _id or f0,
        // it does in both, so they start alike.
        for (const char* ns : {"test.byinsert", "test.byupsert"}) {
            DBDirectClient client(DirectPrivilege::kInternal);
            client.dropCollection(ns);
            if (kind == Kind::kFullCapped) {
                BSONObj reply;
                ASSERT_TRUE(client.runCommand("test",
                                              BSONObjBuilder()
                                                  .append("create", std::string(ns).substr(5))
                                                  .appendBool("capped", true)
                                                  .append("size", 4096)
                                                  .append("max", 2)
                                                  .appendBool("autoIndexId", true)
                                                  .obj(),
                                              reply))
                    << reply;
            } else {
                // This lock ends with the block, before the client builds the unique index and
                // inserts.
                Lock::GlobalWrite lock;
                Client::Context ctx(ns);
                const BSONObj options = BSONObjBuilder().appendBool("autoIndexId", idIndex).obj();
                ASSERT_TRUE(ctx.db()->createCollection(ns, false, &options));
            }
            if (kind == Kind::kUniqueField)
                ASSERT_TRUE(client.ensureIndex(ns, BSONObjBuilder().append("f0", 1).obj(), true));
            for (const BSONObj& earlier : before)
                client.insert(ns, earlier);
        }
        // Copies the _id element with its type, so the upsert's query looks for the very value
        // that the document carries.
        const BSONObj id = BSONObjBuilder().append(doc.getField("_id")).obj();
        // Turns a thrown error into its code and a normal return into an empty text. Both roads
        // may therefore refuse a document, for instance for a duplicate f0 under the unique index,
        // as long as they refuse it with the same code.
        const auto outcome = [&](const BSONObj& entry) -> std::string {
            try {
                apply(entry);
                return "";
            } catch (const DBException& e) {
                return std::to_string(e.getCode());
            }
        };
        const std::string byInsert =
            outcome(BSONObjBuilder().append("op", "i").append("ns", "test.byinsert").append("o", doc).obj());
        // The flag b makes this update insert when nothing matches, which an insert entry has to
        // do as well. Without it, each round with a new key would end in a failed update.
        const std::string byUpsert = outcome(BSONObjBuilder()
                                                 .append("op", "u")
                                                 .append("ns", "test.byupsert")
                                                 .appendBool("b", true)
                                                 .append("o2", id)
                                                 .append("o", doc)
                                                 .obj());
        ASSERT_EQ(byInsert, byUpsert) << "round " << round << ": " << doc << " over " << before.size();
        // No generated _id is an ObjectId, so contents hides nothing here. The assertions end the
        // test at the first difference, before later rounds replace the collections.
        ASSERT_EQ(contents("test.byinsert"), contents("test.byupsert"))
            << "round " << round << ": " << doc << " in collection kind " << static_cast<int>(kind);
    }
}

// Fixed cases for documents that cannot simply be stored as they stand, or that already have an
// older version. With an equal _id of another type the stored one wins: NumberLong(1) applied over
// 1.0 leaves _id 1.0 with the new x. A repeated equal _id is stored once, and an _id further back
// moves to the front.
TEST_F(ApplyOperationTest, AnInsertEntryStoresWhatTheUpsertOfItsDocumentStores) {
    struct Case {
        const char* name;
        const char* before;  // documents of test.c, a JSON array
        bool idIndex;        // test.c made with an _id index
        const char* entry;
        const char* after;
    };
    const std::vector<Case> cases = {
        {"_id not first", "[]", true, "{op: 'i', ns: 'test.c', o: {x: 1, _id: 1}}", "{ _id: 1, x: 1 };"},
        {"_id not first over an older version", "[{_id: 1, x: 0}]", true, "{op: 'i', ns: 'test.c', o: {x: 1, _id: 1}}",
         "{ _id: 1, x: 1 };"},
        {"_id twice", "[]", true, "{op: 'i', ns: 'test.c', o: {_id: 1, x: 1, _id: 1}}", "{ _id: 1, x: 1 };"},
        {"an equal _id of another type", "[{_id: 1.0, x: 0}]", true,
         "{op: 'i', ns: 'test.c', o: {_id: NumberLong(1), x: 1}}", "{ _id: 1.0, x: 1 };"},
        {"an older version without an _id index", "[{_id: 1, x: 0}]", false, "{op: 'i', ns: 'test.c', o: {_id: 1, x: 1}}",
         "{ _id: 1, x: 1 };"},
        {"a new document without an _id index", "[{_id: 1, x: 0}]", false, "{op: 'i', ns: 'test.c', o: {_id: 2, x: 2}}",
         "{ _id: 1, x: 0 };{ _id: 2, x: 2 };"},
        {"a set timestamp", "[]", true, "{op: 'i', ns: 'test.c', o: {_id: 1, t: Timestamp(5, 1)}}",
         "{ _id: 1, t: Timestamp 5000|1 };"},
    };
    for (const Case& c : cases) {
        // The collection is created by hand after the drop, because an insert into a missing one
        // would create it with default options and ignore the choice about the _id index.
        refill(nullptr);
        {
            Lock::GlobalWrite lock;
            Client::Context ctx("test.c");
            const BSONObj options = BSONObjBuilder().appendBool("autoIndexId", c.idIndex).obj();
            ASSERT_TRUE(ctx.db()->createCollection("test.c", false, &options)) << c.name;
        }
        insert("test.c", c.before);
        EXPECT_FALSE(apply(c.entry)) << c.name;
        EXPECT_EQ(contents("test.c"), c.after) << c.name;
        EXPECT_FALSE(apply(c.entry)) << c.name;
        EXPECT_EQ(contents("test.c"), c.after) << c.name << ", applied again";
    }

    // The document with _id 0 comes first in natural order, so the entry's document is the second
    // one read below. It also stays as a witness for the refused entries, which must leave exactly
    // two documents.
    refill("[{_id: 0}]");
    EXPECT_FALSE(apply("{op: 'i', ns: 'test.c', o: {_id: 1, t: Timestamp(0, 0)}}"));
    const std::vector<BSONObj> stored = documents("test.c");
    ASSERT_EQ(stored.size(), 2u);
    const BSONElement stamp = stored[1].getField("t");
    ASSERT_EQ(stamp.type(), Timestamp);
    EXPECT_NE(stamp.timestampMillis(), 0u) << "an empty timestamp gets the time of its write";

    // A second, different _id would change the first; an _id that reads as
    // a condition selects the document it matches, whose _id would change.
    struct Refused {
        const char* entry;
        int code;
    };
    // Both entries must fail before they store anything. With _id 0 and 1 present, the condition
    // {$gt: 0} matches the document with _id 1, while _id 2 in the other entry matches none and
    // must not be left behind by a half-done insert.
    for (const Refused& r : {Refused{"{op: 'i', ns: 'test.c', o: {_id: 2, x: 1, _id: 3}}", 16836},
                             Refused{"{op: 'i', ns: 'test.c', o: {_id: {$gt: 0}, x: 1}}", 16837}}) {
        const auto thrown = thrownException([&] { apply(r.entry); });
        ASSERT_TRUE(thrown) << r.entry;
        EXPECT_EQ(thrown->code, r.code) << r.entry << ": " << thrown->message;
        EXPECT_EQ(documents("test.c").size(), 2u) << r.entry;
    }

    {
        Lock::GlobalWrite lock;
        Client::Context ctx("test.system.other");
        ASSERT_TRUE(ctx.db()->createCollection("test.system.other"));
    }
    // The collection exists, so the refusal is about its name and not about its absence. The empty
    // text afterwards shows that it is still there and received nothing.
    const auto system = thrownException([] { apply("{op: 'i', ns: 'test.system.other', o: {_id: 1}}"); });
    ASSERT_TRUE(system);
    EXPECT_EQ(system->code, 10156);
    EXPECT_EQ(contents("test.system.other"), "");
}

// Such an entry names the indexed collection inside its document and not in its own ns. A second
// application meets the finished index and must still succeed. A key with an unknown index type
// throws, and no index of that name may remain.
TEST_F(ApplyOperationTest, AnInsertIntoSystemIndexesBuildsTheIndex) {
    insert("test.c", "[{_id: 1, x: 1}, {_id: 2, x: 2}]");
    const char* entry = "{op: 'i', ns: 'test.system.indexes', o: {ns: 'test.c', key: {x: 1}, name: 'x_1'}}";
    EXPECT_FALSE(apply(entry));
    EXPECT_TRUE(hasIndex("test.c", "x_1"));
    EXPECT_FALSE(apply(entry));
    EXPECT_TRUE(hasIndex("test.c", "x_1"));

    const auto refused = thrownException(
        [] { apply("{op: 'i', ns: 'test.system.indexes', o: {ns: 'test.c', key: {x: 'nosuchtype'}, name: 'bad'}}"); });
    ASSERT_TRUE(refused);
    EXPECT_FALSE(hasIndex("test.c", "bad"));
}

TEST_F(ApplyOperationTest, ABackgroundIndexBuildRunsOnItsOwnThread) {
    insert("test.c", "[{_id: 1, y: 1}]");
    EXPECT_FALSE(
        apply("{op: 'i', ns: 'test.system.indexes', o: {ns: 'test.c', key: {y: 1}, name: 'y_1', background: true}}"));
    // apply can return before the build has finished, so the index is awaited and not checked at
    // once. Each poll takes and releases the global write lock, leaving it free in between.
    EXPECT_TRUE(unittest::waitUntil([&] { return hasIndex("test.c", "y_1"); }));
}

// What counts as failure depends on the update's form. If o2 has more than the _id, a document
// with that _id which fails the other conditions is fine: {_id: 1, k: 1} against k: 2 is left as
// it is. If no document has that _id, the update fails. An upsert, by the entry's own b or by the
// caller's conversion, creates the document instead.
TEST_F(ApplyOperationTest, AnUpdateOfAMissingDocumentFailsUnlessItIsAnUpsert) {
    struct Case {
        const char* name;
        const char* before;
        const char* entry;
        bool convertUpdateToUpsert;
        bool failed;
        const char* logged;  // null: none of the three lines
        const char* after;
    };
    const std::vector<Case> cases = {
        {"modifier by _id", "[]", "{op: 'u', ns: 'test.c', o2: {_id: 5}, o: {$set: {a: 1}}}", false, true,
         "replication failed to apply update: ", "none"},
        {"modifier by _id with b", "[]", "{op: 'u', ns: 'test.c', o2: {_id: 5}, o: {$set: {a: 1}}, b: true}", false,
         false, nullptr, "{ _id: 5, a: 1 };"},
        {"modifier by _id converted", "[]", "{op: 'u', ns: 'test.c', o2: {_id: 5}, o: {$set: {a: 1}}}", true, false,
         nullptr, "{ _id: 5, a: 1 };"},
        {"b as a number is no flag", "[]", "{op: 'u', ns: 'test.c', o2: {_id: 5}, o: {$set: {a: 1}}, b: 1}", false,
         true, "replication failed to apply update: ", "none"},
        {"other conditions unmet", "[{_id: 1, k: 1}]", "{op: 'u', ns: 'test.c', o2: {_id: 1, k: 2}, o: {$set: {a: 1}}}",
         false, false, nullptr, "{ _id: 1, k: 1 };"},
        {"document gone", "[{_id: 2, k: 1}]", "{op: 'u', ns: 'test.c', o2: {_id: 1, k: 2}, o: {$set: {a: 1}}}", false,
         true, "replication couldn't find doc: ", "{ _id: 2, k: 1 };"},
        {"collection gone", nullptr, "{op: 'u', ns: 'test.c', o2: {_id: 1, k: 2}, o: {$set: {a: 1}}}", false, true,
         "replication couldn't find doc: ", "none"},
        {"replacement", "[{_id: 2}]", "{op: 'u', ns: 'test.c', o2: {_id: 1}, o: {_id: 1, z: 1}}", false, true,
         "replication update of non-mod failed: ", "{ _id: 2 };"},
        {"replacement with b", "[{_id: 2}]", "{op: 'u', ns: 'test.c', o2: {_id: 1}, o: {_id: 1, z: 1}, b: true}", false,
         false, nullptr, "{ _id: 2 };{ _id: 1, z: 1 };"},
    };
    // Every case is checked against all three lines, so a failure that logs the wrong one, or more
    // than one, is noticed as well.
    const std::vector<std::string> lines = {"replication failed to apply update: ", "replication couldn't find doc: ",
                                            "replication update of non-mod failed: "};
    for (const Case& c : cases) {
        refill(c.before);
        // A new capture for each case keeps lines of earlier cases out of the counts. It begins
        // after the refill, so only the apply is covered.
        unittest::LogCapture logs;
        EXPECT_EQ(apply(c.entry, c.convertUpdateToUpsert), c.failed) << c.name;
        for (const std::string& line : lines)
            EXPECT_EQ(logs.count(line), c.logged && line == c.logged ? 1 : 0) << c.name << ": " << line;
        EXPECT_EQ(contents("test.c"), c.after) << c.name;
    }
}

// All three documents match k: 1. With b: true one of them goes and two are left. With b: false,
// with b as the number 1, or without b, all three go.
TEST_F(ApplyOperationTest, TheDeleteFlagLimitsADeleteOnlyWhenItIsABool) {
    struct Case {
        const char* flag;
        int left;
    };
    for (const Case& c : {Case{"b: true", 2}, Case{"b: false", 0}, Case{"b: 1", 0}, Case{"x: 0", 0}}) {
        refill("[{_id: 1, k: 1}, {_id: 2, k: 1}, {_id: 3, k: 1}]");
        EXPECT_FALSE(apply(fromjson(std::string("{op: 'd', ns: 'test.c', o: {k: 1}, ") + c.flag + "}")));
        DBDirectClient client(DirectPrivilege::kInternal);
        EXPECT_EQ(client.count("test.c"), static_cast<unsigned long long>(c.left)) << c.flag;
    }
}

// The counters outlive a single test, so only differences are compared. Two deletes are expected
// although the list has a single 'd' entry, because the database declaration 'db' counts as one
// too. The list deletes what it inserted, so the second pass starts from the same data as the
// first.
TEST_F(ApplyOperationTest, EachEntryCountsIntoTheCountersOfItsSource) {
    const char* entries[] = {"{op: 'i', ns: 'test.c', o: {_id: 1}}", "{op: 'u', ns: 'test.c', o2: {_id: 1}, o: {x: 1}}",
                             "{op: 'd', ns: 'test.c', o: {_id: 1}}", "{op: 'db', ns: 'test', o: {}}",
                             "{op: 'n', ns: '', o: {}}"};
    for (const bool fromRepl : {true, false}) {
        OpCounters& counters = fromRepl ? replOpCounters : globalOpCounters;
        const long long inserts = counters.insert();
        const long long updates = counters.update();
        const long long deletes = counters.deleted();
        for (const char* entry : entries)
            apply(fromjson(entry), false, fromRepl);
        EXPECT_EQ(counters.insert() - inserts, 1) << fromRepl;
        EXPECT_EQ(counters.update() - updates, 1) << fromRepl;
        EXPECT_EQ(counters.deleted() - deletes, 2) << fromRepl;
    }
}

// Each refusal is pinned by its code and by the start of its message. An op that is missing or not
// a string shows up as an empty type, and 'dx' is reported by its first letter only. A name
// without a dot or with nothing after it is invalid, and an index document must name a collection
// in the database of the entry.
TEST_F(ApplyOperationTest, AMalformedEntryIsRefusedByName) {
    struct Case {
        const char* entry;
        int code;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"{op: 'x', ns: 'test.c', o: {}}", 14825,
         "error in applyOperation : unknown opType x in entry { op: \"x\", ns: \"test.c\", o: {} }"},
        {"{ns: 'test.c', o: {}}", 14825, "error in applyOperation : unknown opType  in entry { ns: \"test.c\", o: {} }"},
        {"{op: 5, ns: 'test.c', o: {}}", 14825, "error in applyOperation : unknown opType  in entry "},
        {"{op: 'dx', ns: 'test.c', o: {}}", 14825, "error in applyOperation : unknown opType d in entry "},
        {"{op: 'i', ns: '', o: {_id: 1}}", ErrorCode::InvalidNamespace,
         "error in applyOperation : invalid ns in entry { op: \"i\", ns: \"\", o: { _id: \"xxx\" } }"},
        {"{op: 'i', ns: 5, o: {_id: 1}}", ErrorCode::InvalidNamespace, "error in applyOperation : invalid ns in entry "},
        {"{op: 'u', ns: 'nodot', o2: {_id: 1}, o: {x: 1}}", ErrorCode::InvalidNamespace,
         "error in applyOperation : invalid ns in entry "},
        {"{op: 'd', ns: 'test.', o: {}}", ErrorCode::InvalidNamespace, "error in applyOperation : invalid ns in entry "},
        {"{op: 'i', ns: 'test.system.indexes', o: {ns: 'other.c', key: {x: 1}, name: 'x_1'}}",
         ErrorCode::InvalidNamespace, "error in applyOperation : index document without a collection of test in entry "},
        {"{op: 'i', ns: 'test.system.indexes', o: {key: {x: 1}, name: 'x_1', background: true}}",
         ErrorCode::InvalidNamespace, "error in applyOperation : index document without a collection of test in entry "},
        {"{op: 'c', ns: 'test.c', o: {drop: 'c'}}", 17391,
         "error in applyOperation : command entry without a command namespace: "},
    };
    insert("test.c", "[{_id: 1}]");
    for (const Case& c : cases) {
        const auto thrown = thrownException([&] { apply(c.entry); });
        ASSERT_TRUE(thrown) << c.entry;
        EXPECT_EQ(thrown->code, c.code) << c.entry;
        // Searching backwards from position 0 can only match at the very start, so this is a
        // prefix test. Expected texts that end in "in entry " therefore leave the printed entry
        // open.
        EXPECT_EQ(thrown->message.rfind(c.message, 0), 0u) << c.entry << ": " << thrown->message;
    }
    // The document inserted before the loop shows that no refused entry changed the collection,
    // not even the delete and the drop.
    EXPECT_EQ(contents("test.c"), "{ _id: 1 };");
}

TEST_F(ApplyOperationTest, CredentialsNeverReachTheLogOrAnError) {
    // The raised level lets the detailed "applying op: " line through. The counts of 1 below prove
    // that lines about the entry were written, so finding no password in the log cannot merely
    // mean that nothing was logged.
    const unittest::LogLevel verbose(3);
    const unittest::LogCapture logs;
    EXPECT_TRUE(apply("{op: 'u', ns: 'admin.system.users', o2: {_id: 'test.u'}, o: {$set: {pwd: 'hunter2'}}}"));
    EXPECT_EQ(logs.count("replication failed to apply update: "), 1);
    EXPECT_EQ(logs.count("applying op: "), 1);
    for (const char* entry : {"{op: 'x', ns: 'admin.system.users', o: {user: 'u', pwd: 'hunter2'}}",
                              "{op: 'c', ns: 'admin.c', o: {createUser: 'u', pwd: 'hunter2'}}"}) {
        // The two entries are refused on different grounds, an unknown type and a namespace that
        // is not for commands. Each has to keep the password out of its message while still being
        // an error.
        const auto thrown = thrownException([&] { apply(entry); });
        ASSERT_TRUE(thrown) << entry;
        EXPECT_EQ(thrown->message.find("hunter2"), std::string::npos) << thrown->message;
    }
    EXPECT_EQ(logs.count("hunter2"), 0);
}

// The fixture opens its context on the first ns, other.c, while the applier must work on the last,
// test.c. That is possible only because the whole server is locked. Had the first op counted, the
// entry would have been refused as unknown.
TEST_F(ApplyOperationTest, TheLastOccurrenceOfAFieldCounts) {
    EXPECT_FALSE(apply("{op: 'x', ns: 'other.c', op: 'i', ns: 'test.c', o: {_id: 9}, o: {_id: 1}}"));
    EXPECT_EQ(contents("test.c"), "{ _id: 1 };");
}

// The fields read in one walk are those the field lookups give: the first
// "ns" and "op" as getField finds them, the last of each name as a walk over
// every field leaves it. Read from the first elements a batch keeps, they
// are the walk's, element for element, whether or not a name repeats.
TEST(OplogEntryFieldsTest, OneWalkReadsWhatTheFieldLookupsRead) {
    std::mt19937 random(20261220);
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    // The names read, and names that share their first bytes with them.
    const char* const names[] = {"ts", "op", "ns", "o", "o2", "b", "v", "o3", "o2x", "oo", "opx", "n", "nsx", "", "bb"};
    constexpr int kNames = static_cast<int>(std::size(names));
    const int rounds = std::getenv("TELVO_LONG_DIFFERENTIAL") ? 100000 : 2000;
    // Compares address and length, not text. When a name repeats with equal values, a view of the
    // wrong occurrence would have the right text but another address.
    const auto sameView = [](StringData a, StringData b) { return a.rawData() == b.rawData() && a.size() == b.size(); };
    int readWithoutWalk = 0;
    for (int round = 0; round < rounds; ++round) {
        BSONObjBuilder built;
        for (int field = 0, fields = pick(9); field < fields; ++field) {
            const char* const name = names[pick(kNames)];
            switch (pick(6)) {
                case 0:
                    built.append(name, std::string(1, "icudnx"[pick(6)]) + std::string(pick(2), 'b'));
                    break;
                case 1:
                    // Only t0.c, t1.c, t2.c and the empty text occur, so a repeated ns often has
                    // the same text twice. That is the case where the first and last occurrence
                    // differ as elements but count as the same namespace.
                    built.append(name, pick(3) == 0 ? std::string() : "t" + std::to_string(pick(3)) + ".c");
                    break;
                case 2:
                    built.append(name, BSONObjBuilder().append("_id", pick(5)).obj());
                    break;
                case 3:
                    built.appendArray(name, BSONObjBuilder().append("0", pick(5)).obj());
                    break;
                case 4:
                    built.appendBool(name, pick(2) == 0);
                    break;
                default:
                    built.append(name, pick(5));
            }
        }
        const BSONObj entry = built.obj();
        const OplogEntryFields fields(entry);

        const BSONElement firstNs = entry.getField("ns");
        const std::string firstNsText = firstNs.type() == String ? firstNs.str() : std::string();
        const BSONElement firstOp = entry.getField("op");
        // An empty string gives the terminating zero, the same result as an op that is missing or
        // not a string.
        const char firstOpType = firstOp.type() == String ? firstOp.valuestr()[0] : 0;
        // Names that do not occur keep the default element, whose type is neither a string nor an
        // object. They therefore read as an empty text, an empty object and a flag that is not
        // set.
        BSONElement lastOf[kNames];
        for (BSONObjIterator it(entry); it.hasMore();) {
            const BSONElement e = it.next();
            for (int i = 0; i < kNames; ++i) {
                if (e.fieldNameSlice() == names[i])
                    lastOf[i] = e;
            }
        }
        const auto text = [](const BSONElement& e) { return e.type() == String ? e.str() : std::string(); };
        const auto object = [](const BSONElement& e) {
            return e.type() == Object || e.type() == Array ? e.embeddedObject() : BSONObj();
        };
        const std::string shown = entry.toString();
        EXPECT_EQ(firstNsText, fields.firstNs.toString()) << shown;
        EXPECT_EQ(firstOpType, fields.firstOpType) << shown;
        EXPECT_EQ(text(lastOf[2]), fields.ns) << shown;
        EXPECT_EQ(text(lastOf[1]), fields.op) << shown;
        // Equality goes by text after non-strings have become empty. An entry without any ns gives
        // true, while a first "t1.c" followed by a numeric ns gives false, because the last one
        // reads as empty.
        EXPECT_EQ(firstNsText == fields.ns, fields.firstNsIsLast) << shown;
        EXPECT_TRUE(object(lastOf[3]).binaryEqual(fields.o)) << shown;
        EXPECT_TRUE(object(lastOf[4]).binaryEqual(fields.o2)) << shown;
        EXPECT_EQ(lastOf[4].type() == Object || lastOf[4].type() == Array, fields.hasO2) << shown;
        // Presence and value are separate: b with a number sets hasB but not b, which needs a true
        // Bool.
        EXPECT_EQ(!lastOf[5].eoo(), fields.hasB) << shown;
        EXPECT_EQ(lastOf[5].type() == Bool && lastOf[5].boolean(), fields.b) << shown;

        const PrefetchEntryFields read(entry);
        // Counts the entries without a repeated name. The final check on this number makes sure
        // that the shorter road was really exercised and that the agreement does not rest on the
        // full walk alone.
        readWithoutWalk += read.namesRepeat ? 0 : 1;
        const OplogEntryFields kept(entry, read);
        EXPECT_EQ(fields.o.bytes(), kept.o.bytes()) << shown;
        EXPECT_EQ(fields.o2.bytes(), kept.o2.bytes()) << shown;
        EXPECT_EQ(fields.hasO2, kept.hasO2) << shown;
        EXPECT_EQ(fields.ns, kept.ns) << shown;
        EXPECT_EQ(fields.op, kept.op) << shown;
        EXPECT_EQ(fields.b, kept.b) << shown;
        EXPECT_EQ(fields.hasB, kept.hasB) << shown;
        EXPECT_TRUE(sameView(fields.firstNs, kept.firstNs)) << shown;
        EXPECT_EQ(fields.firstNsIsLast, kept.firstNsIsLast) << shown;
        EXPECT_EQ(fields.firstOpType, kept.firstOpType) << shown;
        // Within a round every comparison may report, but the first bad round ends the test and
        // keeps the output readable.
        if (HasFailure())
            return;
    }
    // Most entries take the road without a walk.
    EXPECT_GT(readWithoutWalk, rounds / 4);
}

// A document's _id is the element getField finds, the very bytes: in every
// document of up to four fields named from the table, so where the first
// element is the _id and where it is not, whatever the first name shares
// with "_id", where the _id comes twice or not at all, and in documents that
// end right after their first name; their values are of four kinds in turn.
TEST(IdOfTest, FindsTheElementGetFieldFinds) {
    const char* const names[] = {"_id", "_i", "_", "", "_idx", "_ie", "id", "_ID"};
    constexpr int kNames = static_cast<int>(std::size(names));
    std::vector<BSONObj> documents = {BSONObj()};
    // Counts through all name combinations by reading shape as a number in base 8, one digit per
    // field. Lengths 0 to 4 give 1, 8, 64, 512 and 4096 documents. With two fields, shape 10 has
    // the digits 2 and 1 and so names the fields "_" and "_i", the first holding an object and the
    // second the number 10.
    for (int fields = 0, count = 1; fields <= 4; ++fields, count *= kNames) {
        for (int shape = 0; shape < count; ++shape) {
            BSONObjBuilder document;
            for (int field = 0, rest = shape; field < fields; ++field, rest /= kNames) {
                const char* const name = names[rest % kNames];
                const int kind = (shape + field) % 4;
                if (kind == 0)
                    document.appendBool(name, true);
                else if (kind == 1)
                    document.append(name, std::string(static_cast<std::size_t>(field), 'v'));
                else if (kind == 2)
                    document.append(name, BSONObjBuilder().append("_id", field).obj());
                else
                    document.append(name, shape);
            }
            documents.push_back(document.obj());
        }
    }
    for (const BSONObj& document : documents) {
        const BSONElement expected = document.getField("_id");
        const BSONElement found = idOf(document);
        // The address is compared, so an equal copy or the second of two _id fields would not
        // pass. Documents without an _id are held to the same rule: both lookups must then return
        // the same empty element.
        EXPECT_EQ(found.rawdata(), expected.rawdata()) << document.toString();
        EXPECT_EQ(found.size(), expected.size()) << document.toString();
        EXPECT_EQ(found.fieldNameSlice(), expected.fieldNameSlice()) << document.toString();
        if (HasFailure())
            return;
    }
}

// The query on an insert's _id is the bytes wrapInObject gives for it, on
// either side of the frame's room.
TEST(IdQueryOfTest, TheQueryIsTheWrappedIdByteForByte) {
    // Compares the query built from an _id element with the object that wrapInObject makes, over
    // nine kinds of value, so that fixed-size, variable and nested ones are all covered.
    std::mt19937 random(20261231);
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const int rounds = std::getenv("TELVO_LONG_DIFFERENTIAL") ? 100000 : 3000;
    for (int round = 0; round < rounds; ++round) {
        BSONObjBuilder built;
        switch (pick(9)) {
            case 0:
                built.append("_id", pick(1000) - 500);
                break;
            case 1:
                // The shift takes most of these values beyond 32 bits, so a length or value cut to
                // an int would be noticed.
                built.append("_id", static_cast<long long>(pick(1 << 30)) << 20);
                break;
            case 2:
                built.append("_id", pick(1000) / 7.0);
                break;
            // The wrapped object takes 4 bytes for its length, 1 for the type, 4 for the name, 4
            // for the string's length, the string with its zero byte, and 1 at the end. For 49
            // characters that is 4 + 1 + 4 + 4 + 50 + 1 = 64 bytes. Lengths from 0 to 99 fall on
            // both sides of this.
            case 3:
                // Lengths around the frame's room: a string of 49 bytes fills it.
                built.append("_id", std::string(static_cast<std::size_t>(pick(100)), static_cast<char>('a' + pick(26))));
                break;
            case 4: {
                OID oid;
                oid.init();
                built.append("_id", oid);
                break;
            }
            case 5:
                built.appendBool("_id", pick(2) == 0);
                break;
            case 6:
                built.appendNull("_id");
                break;
            case 7: {
                BSONObjBuilder sub;
                for (int i = 0, n = pick(8); i < n; ++i)
                    sub.append("k" + std::to_string(i), pick(100));
                built.append("_id", sub.obj());
                break;
            }
            default: {
                BSONObjBuilder array;
                for (int i = 0, n = pick(12); i < n; ++i)
                    array.append(std::to_string(i), std::string(static_cast<std::size_t>(pick(8)), 'x'));
                built.appendArray("_id", array.obj());
            }
        }
        // A field after the _id means that the element is not the end of the document, so a query
        // that took too many bytes would pick up part of x.
        built.append("x", round);
        const BSONObj doc = built.obj();
        const BSONElement id = doc.getField("_id");
        const BSONObj wrapped = id.wrapInObject();
        const IdQueryOf query(id);
        // Sizes are compared first, so that a wrong length is reported as such and not just as
        // unequal bytes.
        ASSERT_EQ(query.query().objsize(), wrapped.objsize()) << doc;
        ASSERT_TRUE(query.query().binaryEqual(wrapped)) << doc;
    }
}

// The remembered answer is the checks' answer, over names that differ from
// the one remembered in any byte, and in length.
TEST(IsValidNamespaceNameTest, AnswersAsTheNamespaceChecks) {
    std::mt19937 random(20261231);
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    // Several names have four characters and differ from "test" in one place, at the second, third
    // or last byte, and some of them are invalid. Drawing from so few makes equal names follow
    // each other at times and near misses at others, so both a reused and a renewed answer get
    // checked.
    const std::string databases[] = {"test", "tes$", "te t", "", "a", std::string(70, 'd'), "te.t", "tast"};
    const std::string collections[] = {"c", "", "c$d", "system.indexes", "d", "c.e"};
    const int rounds = std::getenv("TELVO_LONG_DIFFERENTIAL") ? 200000 : 5000;
    for (int round = 0; round < rounds; ++round) {
        std::string ns = databases[pick(static_cast<int>(std::size(databases)))];
        // About one name in eight has no dot added, giving for example "testc", which has no
        // collection part. "te.t" brings its own dot, so there the database ends after "te".
        if (pick(8) != 0)
            ns += '.';
        ns += collections[pick(static_cast<int>(std::size(collections)))];
        ASSERT_EQ(isValidNamespaceName(ns), NamespaceString(ns).isValidNamespace()) << "'" << ns << "'";
    }
}

// Calls applyOperation directly, since the fixture's apply would take the global lock and satisfy
// the check. Here a write lock is held, but on another database than the entry's.
TEST_F(ApplyOperationTest, AnEntryNeedsTheWriteLockOfItsDatabase) {
    const auto thrown = thrownException([] {
        Lock::DBWrite lock("other");
        Client::Context ctx("other.c");
        applyOperation(fromjson("{op: 'i', ns: 'test.c', o: {_id: 1}}"), true, false);
    });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->message, "expected to be write locked for test.c");
}

// The update finds only what the insert before it has stored, so x: 2 at the end shows that the
// list was applied in order. The reply counts both entries.
TEST_F(ApplyOperationTest, TheApplyOpsCommandAppliesThroughTheApplier) {
    const BSONObj reply = run(
        "{applyOps: [{op: 'i', ns: 'test.c', o: {_id: 1, x: 1}}, {op: 'u', ns: 'test.c', o2: {_id: 1}, "
        "o: {$set: {x: 2}}}]}",
        "admin");
    EXPECT_EQ(reply.getField("ok").numberDouble(), 1) << reply;
    EXPECT_EQ(reply.getField("applied").numberInt(), 2) << reply;
    EXPECT_EQ(contents("test.c"), "{ _id: 1, x: 2 };");
}

}  // namespace
}  // namespace telvo
