/*
 * Runs updates end to end against a real collection and checks what they leave behind. A typical
 * test inserts documents, sends a request through the fixture's plain, parsed-driver or
 * cached-driver entry, and then compares the stored documents, the returned result, the statistics
 * in debug and the entries the write listener recorded. The fixture resets debug at the start of a
 * request, so statistics have to be read before the next one. The listener's entries pile up over
 * a test unless the test clears them. Refusals are checked by exception code, and mostly also by
 * reading the collection again to see that nothing was written.
 */
#include "telvo/db/ops/update.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "telvo/bson/bson_test_support.h"
#include "telvo/db/catalog/write_listener_test_support.h"
#include "telvo/db/ops/update_driver.h"
#include "telvo/db/ops/update_test_support.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/differential_cases.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/expect_in_child.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/log_level.h"

namespace telvo {
namespace {

using unittest::RecordingWriteListener;
using unittest::thrownException;

// Adds to the update fixture a listener that records the logged writes. googletest builds a new
// fixture object for each test, so no entries carry over from one test to the next.
class UpdateExecutionTest : public unittest::UpdateTest {
protected:
    // The holder is const, yet the listener reached through it is not: tests set its readNs and
    // clear its entries.
    const unittest::ScopedWriteListener<RecordingWriteListener> replication;
};

// Only the equality on a seeds the new document. The range on b contributes no field, so the
// expected document is the generated _id, then a from the query, then c from the $set.
TEST_F(UpdateExecutionTest, AnUpsertSeedsTheNewDocumentFromTheQueryEqualitiesAndCreatesTheCollection) {
    // Without this check the test could pass on a collection that already existed, and creation by
    // the upsert would go unproved.
    ASSERT_EQ(db()->getCollection(kNs), nullptr);
    const UpdateResult result = run("{a: 1, b: {$gt: 5}}", "{$set: {c: 1}}", {.upsert = true, .callLogOp = true});

    const std::vector<BSONObj> docs = documents();
    ASSERT_EQ(docs.size(), 1u);
    const BSONObj& inserted = docs[0];
    ASSERT_EQ(inserted.firstElement().fieldNameSlice(), "_id");
    EXPECT_EQ(inserted.firstElement().type(), ObjectId);
    // The generated _id cannot be known in advance, so it is copied from the stored document. The
    // text comparison then fixes the values and order of the other fields and rules out extra
    // ones.
    BSONObjBuilder rest;
    rest.append(inserted.firstElement());
    rest.append("a", 1);
    rest.append("c", 1);
    EXPECT_EQ(inserted.toString(), rest.obj().toString());

    EXPECT_FALSE(result.existing);
    EXPECT_TRUE(result.modifiers);
    // An inserting upsert still counts one matched and one modified document; existing being false
    // is what tells it from an update of a stored document.
    EXPECT_EQ(result.numMatched, 1);
    EXPECT_EQ(result.numDocsModified, 1);
    EXPECT_EQ(result.upserted.toString(), BSONObjBuilder().appendAs(inserted.firstElement(), "upserted").obj().toString());
    EXPECT_TRUE(debug.upsert);
    EXPECT_TRUE(debug.fastmodinsert);
    EXPECT_EQ(debug.nupdated, 1);

    // The upsert is logged as an insert of the whole document, with no selection object, since
    // there was no earlier document to select.
    ASSERT_EQ(replication->entries.size(), 1u);
    const RecordingWriteListener::Entry& entry = replication->entries[0];
    EXPECT_EQ(entry.op, "i");
    EXPECT_EQ(entry.ns, kNs);
    EXPECT_EQ(entry.obj.toString(), inserted.toString());
    EXPECT_FALSE(entry.hasO2);
}

TEST_F(UpdateExecutionTest, AnUpsertByReplacementTakesTheQueryId) {
    // Without a collection, and over an existing one, where the _id query
    // runs without a canonical query.
    EXPECT_FALSE(run("{_id: 5}", "{x: 1}", {.upsert = true}).existing);
    // fastmodinsert marks an upsert built from modifiers, as in the test above; a replacement sets
    // upsert alone.
    EXPECT_FALSE(debug.fastmodinsert);
    EXPECT_TRUE(debug.upsert);
    EXPECT_EQ(documentsText(), "{ _id: 5, x: 1 } ");

    // This goes through the entry that takes an already parsed driver, with a null canonical
    // query, so the _id has to come from the raw query object.
    const UpdateResult result = runParsed(fromjson("{_id: 6}"), fromjson("{y: 2}"), {.upsert = true}, nullptr);
    EXPECT_FALSE(result.modifiers);
    EXPECT_EQ(result.upserted.toString(), "{ upserted: 6 }");
    EXPECT_EQ(documentsText(), "{ _id: 5, x: 1 } { _id: 6, y: 2 } ");
}

// The new string is longer than the stored one, so the document grows, and the logged entry must
// still describe the final state.
TEST_F(UpdateExecutionTest, AChangeIsLoggedUnderItsIdWithItsSetForm) {
    insert(fromjson("{_id: 1, a: 1, s: 'x'}"));
    const UpdateResult result = run("{a: 1}", "{$set: {s: 'a longer text'}, $inc: {a: 1}}", {.callLogOp = true});
    EXPECT_TRUE(result.existing);
    EXPECT_EQ(result.numMatched, 1);
    EXPECT_EQ(result.numDocsModified, 1);
    EXPECT_TRUE(result.upserted.isEmpty());
    EXPECT_EQ(documentsText(), "{ _id: 1, a: 2, s: \"a longer text\" } ");

    ASSERT_EQ(replication->entries.size(), 1u);
    const RecordingWriteListener::Entry& entry = replication->entries[0];
    EXPECT_EQ(entry.op, "u");
    EXPECT_EQ(entry.ns, kNs);
    // The $inc is logged as a $set of its result, a: 2 from 1 + 1. Applying the entry a second
    // time therefore gives the same value, which a logged $inc would not.
    EXPECT_EQ(entry.obj.toString(), "{ $set: { s: \"a longer text\", a: 2 } }");
    EXPECT_EQ(entry.o2.toString(), "{ _id: 1 }");
    EXPECT_EQ(entry.fullObj.toString(), "{ _id: 1, a: 2, s: \"a longer text\" }");
    EXPECT_FALSE(entry.fromMigrate);
}

// The selection of an update's entry is {_id: <the stored _id>} whatever
// form of that _id the query names: a query of those very bytes serves as
// it, any other (another numeric type, more fields) gives way to the stored
// _id. Held against the driver's own selection of the changed document over
// generated _ids and query forms.
TEST_F(UpdateExecutionTest, TheEntrysSelectionIsTheStoredIdWhateverFormTheQueryNames) {
    // The fixed seed makes the generated cases the same on each run, so a failure can be repeated.
    std::mt19937 random(20261220);
    const int cases = unittest::differentialCases(60);
    for (int n = 1; n <= cases; ++n) {
        // Builds one _id value in five forms: int, long long, double, string and subdocument. The
        // first three are equal as numbers but differ in their bytes, which is what the binary
        // comparisons below depend on.
        const auto idOfKind = [n](int kind, BSONObjBuilder& b) {
            switch (kind) {
                case 0: b.append("_id", n); break;
                case 1: b.append("_id", static_cast<long long>(n)); break;
                case 2: b.append("_id", static_cast<double>(n)); break;
                case 3: b.append("_id", "k" + std::to_string(n)); break;
                default: b.append("_id", DOC("x" << n)); break;
            }
        };
        const int storedKind = static_cast<int>(random() % 5);
        // Numbers of any type name the same stored number.
        const int queryKind = storedKind < 3 ? static_cast<int>(random() % 3) : storedKind;
        // The extra a: 0 equals the stored value, so the query still matches, but it is no longer
        // a bare _id query and cannot serve as the selection itself.
        const bool extraField = random() % 4 == 0;
        const bool multi = random() % 2 == 0;

        BSONObjBuilder stored;
        idOfKind(storedKind, stored);
        stored.append("a", 0);
        insert(stored.obj());
        BSONObjBuilder query;
        idOfKind(queryKind, query);
        if (extraField)
            query.append("a", 0);
        const BSONObj queryObj = query.obj();
        run(queryObj, fromjson("{$inc: {a: 1}}"), {.multi = multi, .callLogOp = true});

        // Entries pile up over the cases, so the newest is the one this update wrote. The same
        // holds for the documents: the last in natural order is the one just inserted.
        ASSERT_FALSE(replication->entries.empty()) << queryObj.toString();
        const BSONObj& selection = replication->entries.back().o2;
        const std::vector<BSONObj> docs = documents();
        const BSONObj& changed = docs.back();
        // The document was stored with a: 0, so 1 shows that it is this case's document and that
        // the update reached it.
        ASSERT_EQ(1, changed.getField("a").numberInt()) << queryObj.toString();
        UpdateDriver::Options opts;
        opts.multi = multi;
        // A fresh driver, which has parsed no update, derives the selection from the changed
        // document alone and so owes nothing to the form of the query.
        const BSONObj expected = UpdateDriver(opts).makeOplogEntryQuery(changed, multi, kNs);
        EXPECT_TRUE(selection.binaryEqual(expected))
            << "query " << queryObj.toString() << " stored " << changed.toString() << " selection "
            << selection.toString();
        // A second check, independent of the driver: the selection holds the stored _id and
        // nothing else, in its stored type. For instance, a document stored under the long 7 and
        // queried with the double 7.0 must be logged under the long 7.
        EXPECT_TRUE(selection.binaryEqual(BSONObjBuilder().append(changed.firstElement()).obj()))
            << queryObj.toString();
    }
}

// A document without an _id is given one by its update, read by a listener
// or not, so that the selection of a multi-update's entry always names it.
TEST_F(UpdateExecutionTest, AnUpdateGivesADocumentWithoutAnIdOneWhetherOrNotTheUpdateIsRead) {
    // With the automatic _id index off, the collection accepts and keeps a document that has no
    // _id.
    const BSONObj withoutIdIndex = fromjson("{autoIndexId: false}");
    ASSERT_NE(db()->createCollection(kNs, false, &withoutIdIndex), nullptr);
    // With "test.unread" the listener records nothing for this collection; with the empty name it
    // records the update. The document must gain an _id in both rounds.
    for (const char* readNs : {"test.unread", ""}) {
        replication->readNs = readNs;
        replication->entries.clear();
        insert(fromjson("{a: 1}"));
        run("{a: 1}", "{$inc: {a: 1}}", {.multi = true, .callLogOp = true});
        const std::vector<BSONObj> docs = documents();
        ASSERT_EQ(docs.size(), 1u);
        const BSONElement id = docs[0].firstElement();
        EXPECT_EQ(id.fieldNameSlice(), "_id");
        EXPECT_EQ(id.type(), ObjectId);
        EXPECT_EQ(docs[0].getField("a").numberInt(), 2);
        if (*readNs) {
            EXPECT_TRUE(replication->entries.empty());
        } else {
            ASSERT_EQ(replication->entries.size(), 1u);
            EXPECT_TRUE(replication->entries[0].o2.binaryEqual(id.wrapInObject()));
        }
        // The next round needs an empty collection, because it expects exactly one document and
        // inserts its own.
        ASSERT_TRUE(db()->dropCollection(kNs).isOK());
        ASSERT_NE(db()->createCollection(kNs, false, &withoutIdIndex), nullptr);
    }
}

// A $set to the value already stored matches without modifying. The two statistics part here:
// nupdated counts the match and stays 1, while nModified is 0 and no entry is logged.
TEST_F(UpdateExecutionTest, ANoOpCountsAsMatchedButWritesAndLogsNothing) {
    insert(fromjson("{_id: 1, a: 1}"));
    const UpdateResult result = run("{_id: 1}", "{$set: {a: 1}}", {.callLogOp = true});
    EXPECT_TRUE(result.existing);
    EXPECT_EQ(result.numMatched, 1);
    EXPECT_EQ(result.numDocsModified, 0);
    EXPECT_EQ(debug.nupdated, 1);
    EXPECT_EQ(debug.nModified, 0);
    EXPECT_FALSE(debug.fastmod);
    EXPECT_TRUE(replication->entries.empty());
    EXPECT_EQ(documentsText(), "{ _id: 1, a: 1 } ");
}

// Each case removes one condition of a fast mod: the first meets both, the second outgrows its
// record and the third changes the indexed b.
TEST_F(UpdateExecutionTest, OnlyAnInPlaceChangeOfUnindexedFieldsIsAFastMod) {
    addIndex(DOC("b" << 1));
    const struct {
        const char* update;
        bool fastmod;
    } cases[] = {
        {"{$inc: {a: 1}}", true},
        {"{$set: {s: 'grown well beyond its record'}}", false},
        {"{$inc: {b: 1}}", false},
    };
    int id = 0;
    for (const auto& c : cases) {
        ++id;
        const DiskLoc loc = insert(DOC("_id" << id << "a" << 1 << "b" << 1 << "s" << "x"));
        const UpdateResult result = run(DOC("_id" << id), fromjson(c.update), {});
        EXPECT_EQ(result.numDocsModified, 1) << c.update;
        EXPECT_EQ(debug.fastmod, c.fastmod) << c.update;
        if (c.fastmod) {
            // Reading through the location returned by the insert proves the change was made in
            // place. This is checked only for fast mods, since a document that grows may be moved
            // and leave its old location invalid.
            EXPECT_EQ(collection()->docFor(loc).toString(), DOC("_id" << id << "a" << 2 << "b" << 1 << "s" << "x").toString());
        }
    }
}

// A replacement without an _id keeps the stored one, and one naming the same _id is accepted. A
// different _id is refused, and the final read shows the earlier replacement still in place.
TEST_F(UpdateExecutionTest, ReplacementsKeepTheStoredIdAndMayNotChangeIt) {
    insert(fromjson("{_id: 1, a: 1}"));
    EXPECT_FALSE(run("{_id: 1}", "{b: 2}").modifiers);
    EXPECT_EQ(documentsText(), "{ _id: 1, b: 2 } ");
    EXPECT_EQ(run("{_id: 1}", "{_id: 1, c: 3}").numDocsModified, 1);
    EXPECT_EQ(documentsText(), "{ _id: 1, c: 3 } ");

    const auto changed = thrownException([&] { run("{_id: 1}", "{_id: 2, c: 3}"); });
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->code, 16837);
    EXPECT_EQ(changed->message, "The _id field cannot be changed from {_id: 1} to {_id: 2}.");
    EXPECT_EQ(documentsText(), "{ _id: 1, c: 3 } ");
}

// The cases cover refusals at different stages: the namespace, the change of _id, the parsing of
// modifiers, the parsing of the query, and the application itself. In the last case the query
// matches on a and not on an array, so the positional $ has no element to stand for.
TEST_F(UpdateExecutionTest, RefusalsCarryTheirCodesAndTexts) {
    insert(fromjson("{_id: 1, a: 1, arr: [1, 2]}"));
    const struct {
        const char* ns;
        const char* query;
        const char* update;
        int code;
        const char* message;  // null: not checked
    } cases[] = {
        {"test.a$b", "{}", "{$set: {a: 1}}", 10155, "cannot update reserved $ collection"},
        {"test.system.foo", "{_id: 1}", "{$set: {a: 1}}", 10156,
         "cannot update system collection: test.system.foo q: { _id: 1 } u: { $set: { a: 1 } }"},
        {kNs, "{_id: 1}", "{$unset: {_id: 1}}", ErrorCode::ImmutableField, nullptr},
        {kNs, "{_id: 1}", "{$set: {_id: 2}}", ErrorCode::ImmutableField, nullptr},
        {kNs, "{_id: 1}", "{$bogus: {a: 1}}", 16840, "Unknown modifier: $bogus"},
        {kNs, "{a: {$bogus: 1}}", "{$set: {a: 1}}", 17242, nullptr},
        {kNs, "{a: 1}", "{$set: {'arr.$': 5}}", 16837, nullptr},
    };
    for (const auto& c : cases) {
        const auto thrown = thrownException([&] { run(c.query, c.update, {.ns = c.ns}); });
        ASSERT_TRUE(thrown) << c.update;
        EXPECT_EQ(thrown->code, c.code) << c.update;
        if (c.message) {
            EXPECT_EQ(thrown->message, c.message);
        }
    }
    // One read after the loop is enough, because any refused update that had written something
    // would show here.
    EXPECT_EQ(documentsText(), "{ _id: 1, a: 1, arr: [ 1, 2 ] } ");
}

// A query that canonicalizes but that no plan serves (with "notablescan", a
// pattern no index covers) is refused naming it, on the plain road and on
// the batch's, including an _id equality the batch's road hands to the
// runner selection without a canonical query, in a collection without an
// _id index.
TEST_F(UpdateExecutionTest, AQueryNoPlanServesIsRefusedNamingIt) {
    insert(fromjson("{_id: 1, a: 1}"));
    constexpr const char* kNoIdNs = "test.noid";
    const BSONObj options = DOC("autoIndexId" << false);
    // Having no _id index makes even an _id equality need a table scan in this collection.
    Collection* noId = db()->createCollection(kNoIdNs, false, &options);
    ASSERT_NE(noId, nullptr);
    ASSERT_TRUE(noId->insertDocument(fromjson("{_id: 1, a: 1}"), false).isOK());
    const struct {
        const char* ns;
        const char* query;
        bool cached;
    } cases[] = {
        {kNs, "{a: 1}", false},
        {kNs, "{a: 1}", true},
        {kNs, "{a: {$gt: 0}, b: null}", true},
        {kNoIdNs, "{_id: 1}", false},
        {kNoIdNs, "{_id: 1}", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ns) + " " + c.query + (c.cached ? " batch" : " plain"));
        const BSONObj query = fromjson(c.query);
        const BSONObj updates = fromjson("{$set: {b: 1}}");
        // A new cache for each case keeps a driver parsed for one case from serving the next.
        UpdateDriverCache drivers;
        // The setting is global, so it is on only around the refused run. thrownException hands
        // the exception back as a value, so the line that turns the setting off is reached, and
        // the reads after the loop can scan again.
        storageGlobalParams.noTableScan = true;
        const auto thrown = thrownException([&] {
            if (c.cached)
                runCached(query, updates, {.ns = c.ns}, &drivers);
            else
                run(query, updates, {.ns = c.ns});
        });
        storageGlobalParams.noTableScan = false;
        ASSERT_TRUE(thrown);
        EXPECT_EQ(thrown->code, 17243);
        // Only the start of the message is compared; what follows the semicolon is left open.
        const std::string prefix = "could not get runner " + query.toString() + "; ";
        EXPECT_EQ(thrown->message.substr(0, prefix.size()), prefix);
    }
    EXPECT_EQ(documentsText(), "{ _id: 1, a: 1 } ");
    EXPECT_EQ(documentsText(kNoIdNs), "{ _id: 1, a: 1 } ");
}

// The batch's road refuses a namespace as the plain one does, right after
// statements on a namespace it found writable (one of its length among
// them), and again on the statement after a refusal; the writable
// namespace's statements run between them.
TEST_F(UpdateExecutionTest, TheBatchsRoadRefusesNamespacesAfterAWritableOne) {
    insert(fromjson("{_id: 1, a: 1}"));
    const struct {
        const char* ns;
        int code;
    } cases[] = {{"test.a$b", 10155}, {"test.system.foo", 10156}, {"test.$", 10155}};
    // Guards the case data: "test.$" must stay as long as the fixture's namespace, or the check of
    // a refused name of equal length would silently stop testing that.
    static_assert(std::char_traits<char>::length("test.$") == std::char_traits<char>::length(kNs));
    // All statements share this cache, so anything it remembers about the last namespace is
    // carried into the next statement, as in a batch.
    UpdateDriverCache drivers;
    for (const auto& c : cases) {
        runCached(fromjson("{_id: 1}"), fromjson("{$inc: {a: 1}}"), {}, &drivers);
        // The second attempt comes right after a refusal, and must be refused with the same code
        // and not pass on something kept from the first.
        for (int repeat = 0; repeat < 2; ++repeat) {
            const auto thrown = thrownException(
                [&] { runCached(fromjson("{_id: 1}"), fromjson("{$inc: {a: 1}}"), {.ns = c.ns}, &drivers); });
            ASSERT_TRUE(thrown) << c.ns;
            EXPECT_EQ(thrown->code, c.code) << c.ns << " " << repeat;
        }
    }
    runCached(fromjson("{_id: 1}"), fromjson("{$inc: {a: 1}}"), {}, &drivers);
    // The writable namespace takes three increments in the loop and one after it, so a goes from 1
    // to 5. The six refused statements add nothing.
    EXPECT_EQ(documentsText(), "{ _id: 1, a: 5 } ");
}

// One value added to a set on a nested path is stored as a plain array
// member, whatever path names the array.
TEST_F(UpdateExecutionTest, AddToSetOfOneValueOnANestedPathStoresAPlainMember) {
    // The cases differ in how much of the path exists: a missing parent, a missing array, an array
    // with other members, one already holding the value, and paths through array positions. Adding
    // 5 to [4] gives [4, 5], while adding it to [5] changes nothing.
    const struct {
        const char* before;  // null: an upsert into an empty collection
        const char* query;
        const char* update;
        const char* after;
    } cases[] = {
        {"{_id: 1, b: {}}", "{_id: 1}", "{$addToSet: {'b.c': 5}}", "{ _id: 1, b: { c: [ 5 ] } } "},
        {"{_id: 1}", "{_id: 1}", "{$addToSet: {'b.c': 5}}", "{ _id: 1, b: { c: [ 5 ] } } "},
        {"{_id: 1, b: {c: [4]}}", "{_id: 1}", "{$addToSet: {'b.c': 5}}", "{ _id: 1, b: { c: [ 4, 5 ] } } "},
        {"{_id: 1, b: {c: [5]}}", "{_id: 1}", "{$addToSet: {'b.c': 5}}", "{ _id: 1, b: { c: [ 5 ] } } "},
        {"{_id: 1, b: {c: [4]}}", "{_id: 1}", "{$addToSet: {'b.c': {x: 1}}}",
         "{ _id: 1, b: { c: [ 4, { x: 1 } ] } } "},
        {"{_id: 1, a: [{c: [1]}, {c: [2]}]}", "{'a.c': 2}", "{$addToSet: {'a.$.c': 5}}",
         "{ _id: 1, a: [ { c: [ 1 ] }, { c: [ 2, 5 ] } ] } "},
        {"{_id: 1, a: [{x: 1}]}", "{'a.x': 1}", "{$addToSet: {'a.$.c': 5}}",
         "{ _id: 1, a: [ { x: 1, c: [ 5 ] } ] } "},
        {"{_id: 1, a: [[1], [2]]}", "{_id: 1}", "{$addToSet: {'a.1': 5}}", "{ _id: 1, a: [ [ 1 ], [ 2, 5 ] ] } "},
        {nullptr, "{_id: 1}", "{$addToSet: {'b.c': 5}}", "{ _id: 1, b: { c: [ 5 ] } } "},
        {nullptr, "{_id: 1}", "{$addToSet: {'b.c.d': 5, e: 6}}", "{ _id: 1, b: { c: { d: [ 5 ] } }, e: [ 6 ] } "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.before ? c.before : "upsert") + " " + c.update);
        // Each case starts without a collection, so the upsert cases also have to create it.
        if (db()->getCollection(kNs)) {
            ASSERT_TRUE(db()->dropCollection(kNs).isOK());
        }
        if (c.before)
            insert(fromjson(c.before));
        const auto thrown = thrownException([&] { run(c.query, c.update, {.upsert = c.before == nullptr}); });
        // googletest evaluates the streamed operands only when the expectation fails, so thrown is
        // dereferenced only when it holds an exception.
        EXPECT_FALSE(thrown) << thrown->code << " " << thrown->message;
        EXPECT_EQ(documentsText(), c.after);
    }
}

// Names a document may not store are refused for every client write, the
// "config" database's included; only internal writes skip the checks.
TEST_F(UpdateExecutionTest, StorageChecksSpareNoDatabaseByName) {
    const struct {
        const char* update;
        int code;
    } refused[] = {
        {"{$set: {a: {$x: 1}}}", ErrorCode::DollarPrefixedFieldName},
        {"{$set: {a: {'x.y': 1}}}", ErrorCode::DottedFieldName},
    };
    // Both namespaces get the same checks, so a rule that exempted one of them by its database
    // name would show up as a missing refusal.
    for (const char* ns : {"config.x", kNs}) {
        // The context must stay open through the loop body: documentsText looks the collection up
        // in the current context's database, which for "config.x" is not the fixture's own.
        Client::Context context(ns);
        Collection* target = context.db()->getCollection(ns);
        if (!target)
            target = context.db()->createCollection(ns);
        ASSERT_NE(target, nullptr);
        ASSERT_TRUE(target->insertDocument(fromjson("{_id: 1, a: 1}"), false).isOK());
        for (const auto& c : refused) {
            const auto thrown = thrownException([&] { run("{_id: 1}", c.update, {.ns = ns}); });
            ASSERT_TRUE(thrown) << ns << ' ' << c.update;
            EXPECT_EQ(thrown->code, c.code) << ns << ' ' << c.update;
        }
        EXPECT_EQ(documentsText(ns), "{ _id: 1, a: 1 } ") << ns;
        // The god flag lets through the very update refused above, and the count of one modified
        // document shows that it was really written.
        EXPECT_EQ(run("{_id: 1}", "{$set: {a: {$x: 1}}}", {.god = true, .ns = ns}).numDocsModified, 1) << ns;
    }
}

TEST_F(UpdateExecutionTest, TheProcessingLineOfACredentialNamespaceRedactsItsDocuments) {
    // The line under test is logged at a detailed level, so the level is raised for the length of
    // this test.
    const unittest::LogLevel level(3);
    const unittest::LogCapture capture;
    {
        const char* ns = "admin.system.roles";
        Client::Context context(ns);
        // No document needs to match: the line describes the request, so both runs produce it even
        // though they update nothing.
        run("{role: 'r'}", "{$set: {pwd: 'secret'}}", {.ns = ns});
    }
    // The control run on an ordinary namespace. Finding "visible" shows that documents are
    // normally printed in full, so the absence of "secret" comes from redaction and not from a
    // line that was never captured.
    run("{role: 'r'}", "{$set: {pwd: 'visible'}}");
    std::string text;
    for (const std::string& line : capture.lines())
        text += line + '\n';
    EXPECT_NE(text.find("processing update :  query: { <redacted> } updated: { <redacted> }"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_NE(text.find("visible"), std::string::npos) << text;
}

TEST_F(UpdateExecutionTest, RequestAndResultTexts) {
    const NamespaceString nsString(kNs);
    UpdateRequest request(nsString);
    request.query = fromjson("{a: 1}");
    request.updates = fromjson("{$set: {b: 1}}");
    request.multi = true;
    EXPECT_EQ(request.toString(),
              " query: { a: 1 } updated: { $set: { b: 1 } } god: 0 upsert: 0 multi: 1 callLogOp: 0"
              " fromMigration: 0 fromReplications: 0");
    // Of the object passed in, only the _id is kept, renamed to upserted; the field a is dropped.
    EXPECT_EQ(UpdateResult(false, true, 1, 1, fromjson("{_id: 3, a: 1}")).toString(),
              " upserted: { upserted: 3 } modifiers: 1 existing: 0 numDocsModified: 1 numMatched: 1");
    // The upserted value stays empty when the document already existed, and also when the object
    // passed in has no _id to report.
    EXPECT_TRUE(UpdateResult(true, true, 1, 1, fromjson("{_id: 3}")).upserted.isEmpty());
    EXPECT_TRUE(UpdateResult(false, true, 1, 1, fromjson("{a: 3}")).upserted.isEmpty());
}

// This test does not use the fixture, whose SetUp builds the modifier table, so it has to build
// the table itself before any operator can be parsed.
TEST(ApplyUpdateOperators, AppliesToADetachedDocument) {
    ASSERT_TRUE(modifiertable::buildModifierTable(nullptr).isOK());
    EXPECT_EQ(applyUpdateOperators(fromjson("{a: 1, b: 'x'}"), fromjson("{$inc: {a: 2}, $unset: {b: 1}}")).toString(),
              "{ a: 3 }");
    // Neither storage nor immutable fields are checked.
    EXPECT_EQ(applyUpdateOperators(fromjson("{_id: 1}"), fromjson("{$set: {_id: 2, 'c': {$d: 1}}}")).toString(),
              "{ _id: 2, c: { $d: 1 } }");
    // The two failures have separate codes: 16838 when the operators cannot be parsed, 16839 when
    // they parse but cannot be applied, as with $inc on a string.
    const auto unparsed = thrownException([] { applyUpdateOperators(BSONObj(), fromjson("{$bogus: {a: 1}}")); });
    ASSERT_TRUE(unparsed);
    EXPECT_EQ(unparsed->code, 16838);
    const auto unapplied = thrownException([] { applyUpdateOperators(fromjson("{a: 'x'}"), fromjson("{$inc: {a: 1}}")); });
    ASSERT_TRUE(unapplied);
    EXPECT_EQ(unapplied->code, 16839);
}

// Updates of and to documents nested 100000 levels deep, each logged for
// replication: a change at the bottom through a path of as many parts, a
// deep value set, a replacement and an upsert seeded from a deep equality.
// None may exhaust the call stack (a failure shows as a crashed child).
TEST_F(UpdateExecutionTest, DeeplyNestedDocumentsAreUpdatedWhole) {
    // Running in a child process keeps a stack overflow from ending the whole test program; it is
    // reported as the failure of this one test.
    unittest::expectInChild([&] {
        const int depth = 100000;
        // The two strings hold the raw bytes that the objects below are built over, so they must
        // stay alive and unchanged while those objects are in use.
        const std::string deep = bson_test::deeplyNested(depth);
        const std::string deepWithN = bson_test::nestedDocument(depth, '\x03', "a", bson_test::elementBytes(DOC("n" << 1)));
        const BSONObj value(deep.data());
        const BSONObj valueWithN(deepWithN.data());
        const auto holding = [](const char* idAndName, const BSONObj& inner) {
            BSONObjBuilder b;
            b.append("_id", 1);
            b.append(idAndName, inner);
            return b.obj();
        };
        insert(holding("x", value));

        BSONObjBuilder setBottom;
        // The path is x, then 100000 parts named a, then n. Setting n at the bottom turns the
        // stored value into valueWithN, which the next comparison checks byte by byte.
        setBottom.append("$set", DOC("x." + bson_test::repeatedPath("a", depth) + ".n" << 1));
        run(fromjson("{_id: 1}"), setBottom.obj(), {.callLogOp = true});
        ASSERT_EQ(1u, documents().size());
        EXPECT_TRUE(documents()[0].binaryEqual(holding("x", valueWithN)));

        BSONObjBuilder setValue;
        setValue.append("$set", DOC("y" << value));
        run(fromjson("{_id: 1}"), setValue.obj(), {.callLogOp = true});
        EXPECT_TRUE(documents()[0].getField("y").embeddedObject().binaryEqual(value));

        // The replacement carries the same _id and only z, so the x and y written by the earlier
        // steps must be gone.
        run(fromjson("{_id: 1}"), holding("z", value), {.callLogOp = true});
        EXPECT_TRUE(documents()[0].binaryEqual(holding("z", value)));

        BSONObjBuilder query;
        query.append("w", valueWithN);
        // No stored document has a w, so this inserts a second one, whose w is copied from the
        // query at full depth.
        run(query.obj(), fromjson("{$set: {k: 1}}"), {.upsert = true, .callLogOp = true});
        ASSERT_EQ(2u, documents().size());
        EXPECT_TRUE(documents()[1].getField("w").embeddedObject().binaryEqual(valueWithN));
        // One entry for each of the four updates: the bottom change, the deep value, the
        // replacement and the upsert. The insert that set up the document is not among them.
        EXPECT_EQ(4u, replication->entries.size());
    });
}

}  // namespace
}  // namespace telvo
