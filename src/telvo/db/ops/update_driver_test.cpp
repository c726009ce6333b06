/*
 * Exercises UpdateDriver from parsing to in-place increments, largely through tables whose rows
 * give an update, an input and the exact status, message and bytes expected. A shared helper
 * parses an update and applies it to one document, and the table tests build a new driver for each
 * row so that no state passes between rows. The later tests compare two routes for a single $inc,
 * the byte copies of incrementInPlace and the mutable document, and require equal bytes wherever
 * the first is taken. Update documents are held in named objects that outlast the driver's use of
 * them, because the modifiers keep views into them.
 */
#include "telvo/db/ops/update_driver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/field_ref.h"
#include "telvo/bson/field_ref_set.h"
#include "telvo/bson/json.h"
#include "telvo/db/indexed_path_set.h"
#include "telvo/db/ops/update_validation.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"

namespace telvo {
namespace {

using modifiertable::MOD_SET;

class UpdateDriverTest : public testing::Test {
protected:
    // Runs before each test, so the table is built repeatedly within one process and every repeat
    // has to return OK. A failed assertion here keeps the test body from running.
    void SetUp() override {
        ASSERT_TRUE(modifiertable::buildModifierTable(nullptr).isOK());
    }

    // logOp defaults to true here, the opposite of the default in UpdateDriver::Options, so tests
    // get oplog entries unless they ask otherwise. The increment tests pass false because
    // incrementInPlace serves updates that need no log entry.
    static UpdateDriver::Options options(bool multi = false, bool logOp = true) {
        UpdateDriver::Options opts;
        opts.multi = multi;
        opts.logOp = logOp;
        return opts;
    }
};

// One update run through a driver: parse, then update of one document with
// an oplog entry and the updated fields kept.
struct DriverRun {
    // The failure of parse if there was one, else the outcome of update. After a failed parse the
    // other members stay empty, since no document was made.
    Status status = Status::OK();
    BSONObj result;
    BSONObj logEntry;
    std::vector<std::string> updatedPaths;
};

// Parses on every call, so a driver can be passed in again and keeps only what parse does not
// reset, such as its context. The caller must keep update alive while it uses the driver.
DriverRun runUpdate(UpdateDriver& driver, const BSONObj& update, const BSONObj& input) {
    DriverRun run;
    run.status = driver.parse(update);
    if (!run.status.isOK())
        return run;
    MutableDocument doc(input);
    FieldRefSet updatedFields;
    // The empty matched position means that updates with a positional part cannot be run through
    // this helper; their test calls the driver directly.
    run.status = driver.update(StringData(), &doc, &run.logEntry, &updatedFields);
    // Read even when update failed, so that tests can pin the partly changed document that a
    // failure leaves behind.
    run.result = doc.getObject();
    // The paths are turned into strings because the set and the document are local and end with
    // this call. They keep the order in which the set yields them.
    for (const FieldRef* path : updatedFields)
        run.updatedPaths.push_back(path->dottedField().toString());
    return run;
}

// Besides the status, each row pins how many modifiers exist after parse, because a failure keeps
// those made so far. In {$set: {b: 1}, a: 1} the $set has already added one when a is refused, so
// the count is 1. An empty update has no first field beginning with "$" and so is a replacement,
// which counts as one modifier.
TEST_F(UpdateDriverTest, ParseTellsModifiersFromReplacements) {
    struct Case {
        const char* update;
        bool multi;
        ErrorCode::Error code;
        const char* reason;
        bool replacement;
        std::size_t numMods;
    } cases[] = {
        {"{}", false, ErrorCode::OK, "", true, 1},
        {"{}", true, ErrorCode::FailedToParse, "multi update only works with $ operators", false,
         0},
        // The first field decides.
        {"{a: 1, $set: {b: 1}}", false, ErrorCode::OK, "", true, 1},
        {"{$set: {b: 1}, a: 1}", false, ErrorCode::FailedToParse, "Unknown modifier: a", false, 1},
        {"{$sett: {b: 1}}", false, ErrorCode::FailedToParse, "Unknown modifier: $sett", false, 0},
        {"{$set: true}", false, ErrorCode::FailedToParse,
         "Modifiers operate on fields but we found a Bool instead. For example: {$mod: {<field>: "
         "...}} not {$set: true}",
         false, 0},
        {"{$set: {}}", false, ErrorCode::FailedToParse,
         "'$set' is empty. You must specify a field like so: {$mod: {<field>: ...}}", false, 0},
        {"{$set: {a: 1, b: 1}, $inc: {c: 1}}", true, ErrorCode::OK, "", false, 3},
        // A modifier's own init failure comes back unchanged.
        {"{$inc: {a: 'x'}}", false, ErrorCode::BadValue,
         "Cannot increment with non-numeric argument: {a: \"x\"}", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.update) + (c.multi ? " multi" : ""));
        // Declared before the driver and therefore destroyed after it. A temporary given straight
        // to parse would leave the modifiers with views into freed bytes.
        const BSONObj update = fromjson(c.update);
        UpdateDriver driver(options(c.multi));
        const Status status = driver.parse(update);
        EXPECT_EQ(c.code, status.code());
        EXPECT_EQ(c.reason, status.reason());
        EXPECT_EQ(c.replacement, driver.isDocReplacement());
        EXPECT_EQ(c.numMods, driver.numMods());
    }
}

// The first update yields two modifiers, one of them positional. If the second parse appended or
// kept old flags, the count would be 3 and needMatchDetails would still be true.
TEST_F(UpdateDriverTest, ParseReplacesTheModifierListAndCollectsPositional) {
    UpdateDriver driver(options());
    const BSONObj positional = fromjson("{$set: {'a.$.b': 1}, $inc: {c: 1}}");
    ASSERT_TRUE(driver.parse(positional).isOK());
    EXPECT_TRUE(driver.needMatchDetails());
    EXPECT_EQ(2u, driver.numMods());

    const BSONObj replacement = fromjson("{x: 1}");
    ASSERT_TRUE(driver.parse(replacement).isOK());
    EXPECT_FALSE(driver.needMatchDetails());
    EXPECT_TRUE(driver.isDocReplacement());
    EXPECT_EQ(1u, driver.numMods());
}

TEST_F(UpdateDriverTest, AddModifierRefusesAnElementWithoutValue) {
    UpdateDriver driver(options());
    // A default-constructed element marks the end of an object and has an empty name, which is why
    // the expected message opens with empty quotes.
    const BSONElement end;
    const Status status = driver.addModifier(MOD_SET, end);
    EXPECT_EQ(ErrorCode::FailedToParse, status.code());
    EXPECT_EQ("'' has no value in : " + end.toString() + " which is not allowed for any $12 mod.",
              status.reason());
    // The modifier is refused before it joins the list, so a failed call leaves the count as it
    // was.
    EXPECT_EQ(0u, driver.numMods());
}

// Rows that fail also pin the document, since modifiers are applied one after another and are not
// rolled back. With {$set: {a: 1}, $inc: {'a.b': 1}} on an empty document, a is written first and
// the conflict is found at the second modifier, leaving {a: 1}. The refused replacement of _id
// likewise has already dropped a.
TEST_F(UpdateDriverTest, UpdateAppliesLogsAndRefusesConflicts) {
    struct Case {
        const char* update;
        const char* input;
        ErrorCode::Error code;
        const char* reason;
        const char* expected;  // the document, also after a failure
        // Null leaves the entry unchecked, as in the failing rows. That differs from "{}", which
        // demands an entry that is empty.
        const char* log;
    } cases[] = {
        {"{$set: {a: 1}, $inc: {'a.b': 1}}", "{}", ErrorCode::ConflictingUpdateOperators,
         "Cannot update 'a' and 'a.b' at the same time", "{a: 1}", nullptr},
        // Two fields of one operator conflict too, no-ops included.
        {"{$set: {'a.b': 1, a: {b: 1}}}", "{a: {b: 1}}", ErrorCode::ConflictingUpdateOperators,
         "Cannot update 'a.b' and 'a' at the same time", "{a: {b: 1}}", nullptr},
        // The later modifier cannot even be prepared once a is 1: the conflict
        // is what is reported.
        {"{$set: {a: 1}, $push: {'a.b': 1}}", "{a: {b: [1]}}",
         ErrorCode::ConflictingUpdateOperators, "Cannot update 'a' and 'a.b' at the same time",
         "{a: 1}", nullptr},
        {"{$set: {a: 1}, $rename: {x: 'a.c'}}", "{x: 1}", ErrorCode::ConflictingUpdateOperators,
         "Cannot update 'a' and 'a.c' at the same time", "{x: 1, a: 1}", nullptr},
        {"{$inc: {'a.b': 1}, $set: {a: 1}}", "{}", ErrorCode::ConflictingUpdateOperators,
         "Cannot update 'a.b' and 'a' at the same time", "{a: {b: 1}}", nullptr},
        // Without an overlap the modifier's own failure stands.
        {"{$set: {x: 1}, $inc: {'a.b': 1}}", "{a: 1}", ErrorCode::PathNotViable,
         "cannot use the part (a of a.b) to traverse the element ({a: 1})", "{a: 1, x: 1}",
         nullptr},
        {"{$set: {a: 1, b: 1}}", "{}", ErrorCode::OK, "", "{a: 1, b: 1}", "{$set: {a: 1, b: 1}}"},
        {"{$inc: {a: 1}}", "{_id: 1, a: NumberInt(2147483647)}", ErrorCode::OK, "",
         "{_id: 1, a: NumberLong(2147483648)}", "{$set: {a: NumberLong(2147483648)}}"},
        {"{$inc: {a: 1}}", "{_id: 1, a: NumberLong(9223372036854775807)}", ErrorCode::BadValue,
         "Failed to apply $inc operations to current value ((NumberLong)9223372036854775807) for "
         "document {_id: 1}",
         "{_id: 1, a: NumberLong(9223372036854775807)}", nullptr},
        {"{$push: {a: {$each: [{s: 2}], $sort: {s: 1}, $slice: -2}}}", "{a: [{s: 3}, {s: 1}]}",
         ErrorCode::OK, "", "{a: [{s: 2}, {s: 3}]}", "{$set: {a: [{s: 2}, {s: 3}]}}"},
        {"{$push: {a: {$each: [{s: 2}], $sort: {s: -1}, $slice: 2}}}", "{a: [{s: 3}, {s: 1}]}",
         ErrorCode::OK, "", "{a: [{s: 3}, {s: 2}]}", "{$set: {a: [{s: 3}, {s: 2}]}}"},
        // $rename over an existing field replaces it.
        {"{$rename: {a: 'b'}}", "{a: 1, b: 2}", ErrorCode::OK, "", "{b: 1}",
         "{$set: {b: 1}, $unset: {a: true}}"},
        {"{$set: {a: 1}, $unset: {b: 1}}", "{b: 2}", ErrorCode::OK, "", "{a: 1}",
         "{$set: {a: 1}, $unset: {b: true}}"},
        // A no-op still logs; an update that logs nothing gives the empty entry.
        {"{$set: {a: 1}}", "{a: 1}", ErrorCode::OK, "", "{a: 1}", "{$set: {a: 1}}"},
        {"{$setOnInsert: {a: 1}}", "{b: 1}", ErrorCode::OK, "", "{b: 1}", "{}"},
        {"{b: 3, c: 4}", "{_id: 1, a: 1, b: 2}", ErrorCode::OK, "", "{_id: 1, b: 3, c: 4}",
         "{b: 3, c: 4}"},
        {"{_id: 2}", "{_id: 1, a: 1}", ErrorCode::ImmutableField,
         "The _id field cannot be changed from {_id: 1} to {_id: 2}.", "{_id: 1}", nullptr},
    };
    // Some rows by numbers: 2147483647 plus 1 no longer fits an int and becomes the long
    // 2147483648, while the largest long plus 1 has no wider integer and fails with the document
    // untouched. Pushing 2 onto [3, 1] with an ascending sort gives [1, 2, 3], of which $slice -2
    // keeps the last two, [2, 3]. Sorted descending it is [3, 2, 1], and $slice 2 keeps the first
    // two, [3, 2].
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.update) + " on " + c.input);
        const BSONObj update = fromjson(c.update);
        UpdateDriver driver(options());
        const DriverRun run = runUpdate(driver, update, fromjson(c.input));
        EXPECT_EQ(c.code, run.status.code());
        EXPECT_EQ(c.reason, run.status.reason());
        // A byte comparison also checks field order and number types, so an int 1 where a long 1
        // is expected would fail although the values are equal.
        EXPECT_TRUE(run.result.binaryEqual(fromjson(c.expected))) << run.result.toString();
        if (c.log) {
            EXPECT_TRUE(run.logEntry.binaryEqual(fromjson(c.log))) << run.logEntry.toString();
        }
    }
}

TEST_F(UpdateDriverTest, AFreshDriverRunsInTheUpdateContext) {
    // The driver is built over zero bytes, so a context left unset by the
    // constructor would read as INSERT_CONTEXT.
    alignas(UpdateDriver) unsigned char storage[sizeof(UpdateDriver)];
    std::memset(storage, 0, sizeof(storage));
    // Placement new runs the constructor in the prepared storage without allocating, so nothing
    // destroys the object automatically; the explicit destructor call at the end of the test does.
    UpdateDriver* driver = new (storage) UpdateDriver(options());
    EXPECT_EQ(UpdateContext::UPDATE_CONTEXT, driver->context());

    const BSONObj update = fromjson("{$setOnInsert: {a: 1}, $set: {b: 1}}");
    DriverRun run = runUpdate(*driver, update, fromjson("{}"));
    ASSERT_TRUE(run.status.isOK()) << run.status.toString();
    EXPECT_TRUE(run.result.binaryEqual(fromjson("{b: 1}"))) << run.result.toString();
    // A skipped modifier also contributes no path, so a is missing here and present after the
    // context changes.
    EXPECT_EQ(std::vector<std::string>{"b"}, run.updatedPaths);

    // The helper parses again after this call, so the second run also shows that parse leaves the
    // context alone.
    driver->setContext(UpdateContext::INSERT_CONTEXT);
    run = runUpdate(*driver, update, fromjson("{}"));
    ASSERT_TRUE(run.status.isOK()) << run.status.toString();
    EXPECT_TRUE(run.result.binaryEqual(fromjson("{a: 1, b: 1}"))) << run.result.toString();
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), run.updatedPaths);
    driver->~UpdateDriver();
}

// The index is on a, yet the updates touch a.x: a path below an indexed one counts as indexed.
// Setting a.x to the 1 it already holds changes nothing and so keeps in-place writing. In the last
// row the $inc of b is harmless, but one indexed change among several modifiers is enough.
TEST_F(UpdateDriverTest, OnlyAChangedIndexedPathDisablesInPlaceWrites) {
    IndexedPathSet indexed;
    indexed.insertPath("a");
    struct Case {
        const char* update;
        bool withIndexes;
        bool affectsIndexes;
    } cases[] = {
        {"{$set: {'a.x': 1}}", true, false},  // a no-op
        {"{$set: {'a.x': 2}}", true, true},
        {"{$set: {'a.x': 2}}", false, false},
        {"{$inc: {b: 1}}", true, false},
        {"{$inc: {b: 1}, $set: {a: 5}}", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.update);
        const BSONObj update = fromjson(c.update);
        UpdateDriver driver(options());
        ASSERT_TRUE(driver.parse(update).isOK());
        // Without this call the driver's set stays null and no path counts as indexed, which is
        // what the third row relies on.
        if (c.withIndexes)
            driver.setIndexedFields(&indexed);
        // In-place mode has to be on at the start, or the check below could not tell whether
        // update switched it off.
        MutableDocument doc(fromjson("{a: {x: 1}, b: 1}"), MutableDocument::kInPlaceOn);
        ASSERT_TRUE(driver.update(StringData(), &doc).isOK());
        EXPECT_EQ(c.affectsIndexes, driver.modsAffectIndices());
        EXPECT_EQ(!c.affectsIndexes, doc.isInPlaceOn());
    }
}

TEST_F(UpdateDriverTest, TheOplogEntryIsBuiltOnlyWhenAskedFor) {
    const BSONObj update = fromjson("{$set: {a: 2}}");
    // A marker value that no update here produces. If it is still there afterwards, update did not
    // write to the entry at all, which is stricter than finding it empty.
    const BSONObj untouched = fromjson("{untouched: 1}");
    for (bool logOp : {false, true}) {
        SCOPED_TRACE(logOp);
        UpdateDriver driver(options(false, logOp));
        ASSERT_TRUE(driver.parse(update).isOK());
        MutableDocument doc(fromjson("{a: 1}"));
        // Runs without an entry to fill, so logOp alone, with a null logOpRec, must also work.
        ASSERT_TRUE(driver.update(StringData(), &doc).isOK());
        EXPECT_TRUE(doc.getObject().binaryEqual(fromjson("{a: 2}")));

        BSONObj logEntry = untouched;
        // The document already holds a: 2 from the first call, so this is a second use of one
        // parse and a no-op, and it must still be logged when logOp is set.
        ASSERT_TRUE(driver.update(StringData(), &doc, &logEntry).isOK());
        EXPECT_TRUE(logEntry.binaryEqual(logOp ? fromjson("{$set: {a: 2}}") : untouched))
            << logEntry.toString();
    }
}

TEST_F(UpdateDriverTest, PositionalUpdatesTakeTheMatchedPosition) {
    const BSONObj update = fromjson("{$set: {'a.$': 9}}");
    UpdateDriver driver(options());
    ASSERT_TRUE(driver.parse(update).isOK());
    MutableDocument doc(fromjson("{a: [1, 2, 3]}"));
    BSONObj logEntry;
    // Position "1" stands in for the "$", so a.$ becomes a.1 and the middle element changes from 2
    // to 9. The log carries the resolved path, so it can be applied without the query's match.
    ASSERT_TRUE(driver.update("1", &doc, &logEntry).isOK());
    EXPECT_TRUE(doc.getObject().binaryEqual(fromjson("{a: [1, 9, 3]}")));
    EXPECT_TRUE(logEntry.binaryEqual(fromjson("{$set: {'a.1': 9}}"))) << logEntry.toString();
}

// Only plain equalities seed the document: $gt, the two-branch $or and even an $in with one value
// add nothing, while 'c.d': 2 builds the nested {c: {d: 2}}. A replacement takes _id alone, so the
// query {x: 1} contributes nothing to it.
TEST_F(UpdateDriverTest, SeedsTheUpsertDocumentFromTheQuerysEqualities) {
    struct Case {
        const char* update;
        const char* query;
        ErrorCode::Error code;
        const char* reason;
        const char* expected;
    } cases[] = {
        {"{$set: {c: 1}}", "{a: 1, b: {$gt: 5}}", ErrorCode::OK, "", "{a: 1, c: 1}"},
        {"{$inc: {n: 1}}", "{a: 1, b: {$gt: 5}, 'c.d': 2}", ErrorCode::OK, "",
         "{a: 1, c: {d: 2}, n: 1}"},
        {"{$set: {c: 1}}", "{$or: [{a: 1}, {b: 2}]}", ErrorCode::OK, "", "{c: 1}"},
        {"{$set: {c: 1}}", "{a: {$in: [1]}}", ErrorCode::OK, "", "{c: 1}"},
        {"{$set: {c: 1}}", "{a: 1, 'a.b': 2}", ErrorCode::UnsupportedFormat,
         "Cannot create base during insert of update. Caused by :ConflictingUpdateOperators "
         "Cannot update 'a' and 'a.b' at the same time",
         "{a: 1}"},
        {"{x: 2}", "{_id: 5, x: {$gt: 1}}", ErrorCode::OK, "", "{_id: 5, x: 2}"},
        {"{x: 2}", "{x: 1}", ErrorCode::OK, "", "{x: 2}"},
        // An unparsable query is refused unchanged.
        {"{$set: {c: 1}}", "{a: {$bogus: 1}}", ErrorCode::BadValue, "unknown operator: $bogus",
         "{}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.update) + " from " + c.query);
        const BSONObj update = fromjson(c.update);
        UpdateDriver driver(options());
        ASSERT_TRUE(driver.parse(update).isOK());
        MutableDocument doc;
        // The seed goes into an empty document and comes before the update, as in an upsert. A
        // failure can leave part of the seed: with {a: 1, 'a.b': 2}, a is set before the overlap
        // is found.
        const Status status = driver.seedDocumentFromQuery(fromjson(c.query), doc);
        EXPECT_EQ(c.code, status.code());
        EXPECT_EQ(c.reason, status.reason());
        if (status.isOK()) {
            // The context must change before update runs, because the driver starts in
            // UPDATE_CONTEXT, where $setOnInsert is skipped.
            driver.setContext(UpdateContext::INSERT_CONTEXT);
            ASSERT_TRUE(driver.update(StringData(), &doc).isOK());
        }
        EXPECT_TRUE(doc.getObject().binaryEqual(fromjson(c.expected)))
            << doc.getObject().toString();
    }
}

// No update is parsed, as the answer depends only on the arguments. The first case has _id in
// second place, so the field must be looked up by name and not taken from the front.
TEST_F(UpdateDriverTest, OplogEntryQueryIsTheIdOrTheWholeDocument) {
    UpdateDriver driver(options());
    EXPECT_TRUE(driver.makeOplogEntryQuery(fromjson("{a: 1, _id: 7}"), false)
                    .binaryEqual(fromjson("{_id: 7}")));
    EXPECT_TRUE(driver.makeOplogEntryQuery(fromjson("{_id: 7, a: 1}"), true)
                    .binaryEqual(fromjson("{_id: 7}")));
    EXPECT_TRUE(driver.makeOplogEntryQuery(fromjson("{a: 1}"), false)
                    .binaryEqual(fromjson("{a: 1}")));
    try {
        driver.makeOplogEntryQuery(fromjson("{a: 1}"), true);
        // Reached only if nothing was thrown. Without it a call that returned normally would pass
        // the test unnoticed.
        FAIL() << "no assertion";
    } catch (const UserException& e) {
        EXPECT_EQ(16980, e.getCode());
        EXPECT_EQ(std::string("Multi-update operations require all documents to have an '_id' "
                              "field. { a: 1 }"),
                  e.what());
    }
    try {
        // The document is the same kind of failure as above, but the namespace makes the message
        // hide its fields, so the password text must not appear in it.
        driver.makeOplogEntryQuery(fromjson("{user: 'u', pwd: 'secret'}"), true, "admin.system.users");
        FAIL() << "no assertion";
    } catch (const UserException& e) {
        EXPECT_EQ(16980, e.getCode());
        EXPECT_EQ(std::string("Multi-update operations require all documents to have an '_id' "
                              "field. { <redacted> }"),
                  e.what());
    }
}

// {name: value}.
template <class T>
BSONObj field(StringData name, const T& value) {
    // The value keeps its C++ type on the way into BSON, so 0, 7LL and 1.5 give an int, a long and
    // a double. The increment tests depend on these distinctions.
    BSONObjBuilder b;
    b.append(name, value);
    return b.obj();
}

// {op: {name: value}}.
template <class T>
BSONObj modifier(StringData op, StringData name, const T& value) {
    return field(op, field(name, value));
}

// The bytes of doc with damages copied onto them from source.
std::string withDamages(const BSONObj& doc, const DamageVector& damages, const char* source) {
    // The explicit length matters because BSON contains zero bytes, at which a plain C string copy
    // would stop.
    std::string bytes(doc.bytes(), static_cast<std::size_t>(doc.objsize()));
    for (const DamageRecord& damage : damages)
        std::memcpy(bytes.data() + damage.targetOffset, source + damage.sourceOffset, damage.size);
    return bytes;
}

// The increment without the mutable document against the mutable
// document's in-place road over generated documents and updates: where it
// is taken, the plain road changes the document in place too, touches no
// index, and leaves the same bytes; both roads are seen taken and declined.
TEST_F(UpdateDriverTest, IncrementInPlaceLeavesThePlainRoadsBytes) {
    const int intMax = std::numeric_limits<int>::max();
    const long long longMax = std::numeric_limits<long long>::max();
    std::vector<BSONObj> values;
    const int intMin = std::numeric_limits<int>::min();
    const long long longMin = std::numeric_limits<long long>::min();
    // The values sit at the edges where a sum may change type or overflow. Negative zero equals
    // zero but has different bytes, so adding 0 to it would expose two routes that disagree on
    // what counts as a change.
    for (const BSONObj& v : {field("v", 0), field("v", -1), field("v", intMax), field("v", intMin), field("v", 7LL),
                             field("v", longMax), field("v", longMin), field("v", 1.5), field("v", -0.0),
                             field("v", "text")})
        values.push_back(v);
    std::vector<BSONObj> documents;
    for (const BSONObj& v : values) {
        // A view into v, which stays in values while the three documents are built from it.
        const BSONElement value = v.firstElement();
        BSONObjBuilder idFirst;
        idFirst.append("_id", 1).append("b", 2).appendAs(value, "a").append("c", "x");
        documents.push_back(idFirst.obj());
        // Here _id is not the first field, which incrementInPlace requires.
        BSONObjBuilder idLater;
        idLater.appendAs(value, "a").append("_id", 1);
        documents.push_back(idLater.obj());
        // The name a occurs twice, the second time with 5. If the fast route takes such a
        // document, the byte comparison shows whether it changed the same occurrence as the
        // mutable document.
        BSONObjBuilder twice;
        twice.append("_id", 1).appendAs(value, "a").append("a", 5);
        documents.push_back(twice.obj());
    }
    documents.push_back(BSONObjBuilder().append("_id", 1).append("b", 2).obj());
    documents.push_back(field("a", 1));
    // Only a single $inc of a top-level field qualifies for the fast route. The list therefore
    // also holds an $inc of two fields, a dotted path, a $set and a $mul, all of which must be
    // declined.
    const std::vector<BSONObj> updates = {
        modifier("$inc", "a", 1),
        modifier("$inc", "a", 0),
        modifier("$inc", "a", -1),
        modifier("$inc", "a", 0LL),
        modifier("$inc", "a", -2LL),
        modifier("$inc", "a", intMax),
        modifier("$inc", "a", 0.25),
        modifier("$inc", "a", longMax),
        field("$inc", BSONObjBuilder().append("a", 1).append("b", 1).obj()),
        modifier("$inc", "a.x", 1),
        modifier("$set", "a", 1),
        modifier("$inc", "_id", 1),
        modifier("$mul", "a", 2),
    };
    IndexedPathSet indexedA;
    indexedA.insertPath("a");
    int taken = 0;
    int unchanged = 0;
    int declined = 0;
    const IndexedPathSet* const noIndexes = nullptr;
    const IndexedPathSet* const indexesOfA = &indexedA;
    for (const IndexedPathSet* indexed : {noIndexes, indexesOfA}) {
        for (const BSONObj& update : updates) {
            // Both drivers are parsed once per update and then serve all documents, so anything
            // left over from one document would show up in the next.
            UpdateDriver plain(options(false, false));
            UpdateDriver fast(options(false, false));
            ASSERT_TRUE(plain.parse(update).isOK());
            ASSERT_TRUE(fast.parse(update).isOK());
            plain.setIndexedFields(indexed);
            fast.setIndexedFields(indexed);
            for (const BSONObj& document : documents) {
                SCOPED_TRACE(update.toString() + " on " + document.toString());
                DamageVector fastDamages;
                const char* fastSource = nullptr;
                if (!fast.incrementInPlace(document, &fastDamages, &fastSource)) {
                    ++declined;
                    // A refusal must leave no half-made copies, since the caller goes on to the
                    // mutable document.
                    EXPECT_TRUE(fastDamages.empty());
                    continue;
                }
                EXPECT_FALSE(fast.modsAffectIndices());
                MutableDocument doc(document, MutableDocument::kInPlaceOn);
                // Must succeed once the fast route has accepted. An increment that cannot be
                // applied, such as the long 7 plus the largest long, therefore has to be declined
                // above and not wrapped around.
                ASSERT_TRUE(plain.update(StringData(), &doc).isOK());
                ASSERT_TRUE(ensureIdFirst(doc).isOK());
                DamageVector damages;
                const char* source = nullptr;
                // True only if the plain route stayed in place throughout, which proves that the
                // fast route did not accept a change needing a rewritten document.
                ASSERT_TRUE(doc.takeDamages(&damages, &source));
                EXPECT_FALSE(plain.modsAffectIndices());
                EXPECT_EQ(damages.empty(), fastDamages.empty());
                ++(fastDamages.empty() ? unchanged : taken);
                // Compares the resulting documents, not the damage lists, because the two routes
                // may divide the same change into different copies. It must happen before the next
                // document, whose increment reuses the driver's value bytes that fastSource points
                // to.
                EXPECT_EQ(withDamages(document, damages, source), withDamages(document, fastDamages, fastSource));
            }
        }
    }
    // A fast route that declined everything would pass the loop through its continue, so these
    // counts make sure that each outcome really occurred.
    EXPECT_GT(taken, 0);
    EXPECT_GT(unchanged, 0);
    EXPECT_GT(declined, 0);
}

// The increment without the mutable document follows its indexed paths as
// they change between statements, in the set it was given or in another:
// it declines exactly while the field may be indexed, as the plain road's
// update then touches an index.
TEST_F(UpdateDriverTest, IncrementInPlaceFollowsItsIndexedPathsAsTheyChange) {
    const BSONObj document = BSONObjBuilder().append("_id", 1).append("a", 1).obj();
    // A driver refers into the update it parsed, which outlives it here.
    const BSONObj update = modifier("$inc", "a", 1);
    // Kept across all steps, because the driver remembers whether its field may be indexed and the
    // test is about when that answer goes stale.
    UpdateDriver fast(options(false, false));
    ASSERT_TRUE(fast.parse(update).isOK());
    IndexedPathSet indexed;
    IndexedPathSet other;
    other.insertPath("a");
    const struct {
        const char* change;
        bool indexesA;
    } steps[] = {{"none", false}, {"index b", false}, {"index a", true}, {"clear", false},
                 {"other set", true}, {"back", false}, {"index a.x", true}, {"none", true}};
    for (const auto& step : steps) {
        // A change with no branch below, such as "none" or "back", uses indexed as it stands.
        // "back" expects false because "clear" emptied that set before the switch to other. The
        // final "none" asks again with nothing changed, so a remembered true has to hold as well.
        const std::string change = step.change;
        const IndexedPathSet* given = &indexed;
        if (change == "index b")
            indexed.insertPath("b");
        else if (change == "index a")
            indexed.insertPath("a");
        else if (change == "clear")
            indexed.clear();
        else if (change == "other set")
            given = &other;
        else if (change == "index a.x")
            indexed.insertPath("a.x");
        // Often passes the same pointer although the set's contents have changed, so comparing
        // pointers would not be enough to notice "index a" or "clear".
        fast.setIndexedFields(given);
        DamageVector damages;
        const char* source = nullptr;
        EXPECT_EQ(fast.incrementInPlace(document, &damages, &source), !step.indexesA) << change;

        // Made anew in each step, so it has no remembered answer and serves as the reference for
        // the long-lived driver.
        UpdateDriver plain(options(false, false));
        ASSERT_TRUE(plain.parse(update).isOK());
        plain.setIndexedFields(given);
        // Starts from a: 1 in every step, because incrementInPlace only describes the change and
        // does not write to document.
        MutableDocument doc(document, MutableDocument::kInPlaceOn);
        ASSERT_TRUE(plain.update(StringData(), &doc).isOK());
        EXPECT_EQ(plain.modsAffectIndices(), step.indexesA) << change;
    }
}

}  // namespace
}  // namespace telvo
