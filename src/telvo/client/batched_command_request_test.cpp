/*
 * Exercises batched insert, update and delete commands from BSON to request object and back. The
 * batch type given to the constructor decides which kind of command parseBSON expects; a table of
 * JSON commands then pins down which error comes first, while the separate tests look at defaults,
 * repeated fields, metadata, index inserts and write concern. Another group is about lifetime:
 * requests, clones and single statements must still hold their documents after the parsed bytes,
 * or the request they came from, are gone. Results are mostly compared as whole documents through
 * sameDocument, so a field that is dropped or added on the way shows up as a difference.
 */
#include "telvo/client/batched_command_request.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/same_document.h"

namespace telvo {
namespace {

// One row of the parse table. The type is stored apart from the JSON because the request is told
// its kind before it sees the command, which lets a row such as {documents: []} ask what an insert
// reports when its own name field is absent.
struct RequestParseCase {
    BatchedCommandRequest::BatchType type;
    const char* json;
    // Empty: parses and is valid; else the start of the parse or validity
    // message.
    const char* errorPrefix;
};

class BatchedCommandRequestParseTest : public testing::TestWithParam<RequestParseCase> {};

// Runs one table row through parsing and then validation, and treats both as a single verdict, so
// a row does not say which of the two stages is expected to refuse the command.
TEST_P(BatchedCommandRequestParseTest, ParsesOrNamesTheFirstBadField) {
    const RequestParseCase& c = GetParam();
    BatchedCommandRequest request(c.type);
    std::string errMsg;
    // The && matters: isValid runs only after a successful parse, so errMsg still holds the parse
    // message when parsing was the stage that failed.
    const bool ok = request.parseBSON(fromjson(c.json), &errMsg) && request.isValid(&errMsg);
    if (std::string(c.errorPrefix).empty()) {
        EXPECT_TRUE(ok) << c.json << ": " << errMsg;
    } else {
        EXPECT_FALSE(ok) << c.json;
        // With a start position of 0, rfind can match only at the beginning of the message, so a
        // result of 0 means "starts with". That lets rows stop at "found " where the rendering of
        // the offending element is of no interest.
        EXPECT_EQ(0u, errMsg.rfind(c.errorPrefix, 0)) << c.json << ": " << errMsg;
    }
}

// The kinds word their errors differently. A bad insert document is reported by its position with
// the inner message attached, while a bad update statement is reported by its BSON type code: 5 is
// parsed as a 32-bit integer, whose code is 16. Booleans are not taken from numbers, so ordered: 1
// is refused. For shardVersion there are two levels of failure: 'x' has the wrong type, whereas
// ['x'] is an array that passes the type check and then fails as a version.
INSTANTIATE_TEST_SUITE_P(
    Table, BatchedCommandRequestParseTest,
    testing::Values(
        RequestParseCase{BatchedCommandRequest::BatchType_Insert, "{insert: 'c', documents: []}", ""},
        RequestParseCase{BatchedCommandRequest::BatchType_Insert, "{insert: 'c', documents: [{a: 1}, 5]}",
                         "error parsing element 1 of field documents :: caused by :: wrong type for '1' field, "
                         "expected object, found 1: 5"},
        RequestParseCase{BatchedCommandRequest::BatchType_Insert, "{insert: 'c'}", "missing documents field"},
        RequestParseCase{BatchedCommandRequest::BatchType_Insert, "{documents: []}", "missing insert field"},
        RequestParseCase{BatchedCommandRequest::BatchType_Insert, "{insert: 1, documents: []}",
                         "wrong type for 'insert' field, expected string, found "},
        RequestParseCase{BatchedCommandRequest::BatchType_Insert, "{insert: 'c', documents: [], ordered: 1}",
                         "wrong type for 'ordered' field, expected boolean, found "},
        RequestParseCase{BatchedCommandRequest::BatchType_Update, "{update: 'c', updates: [5]}",
                         "wrong type for 'updates' field contents, expected object, found 16"},
        RequestParseCase{BatchedCommandRequest::BatchType_Update, "{update: 'c', updates: [{q: {}}]}",
                         "missing u field"},
        RequestParseCase{BatchedCommandRequest::BatchType_Update, "{update: 'c', updates: [{q: {}, u: {}}]}", ""},
        // A statement's fields are read in the order q, u, multi, upsert,
        // each from its first occurrence.
        RequestParseCase{BatchedCommandRequest::BatchType_Update, "{update: 'c', updates: [{u: 5, q: 'x'}]}",
                         "wrong type for 'q' field, expected object, found q: \"x\""},
        RequestParseCase{BatchedCommandRequest::BatchType_Update,
                         "{update: 'c', updates: [{q: {}, u: {}, q: 5, u: 6, multi: true, multi: 7}]}", ""},
        RequestParseCase{BatchedCommandRequest::BatchType_Update, "{update: 'c', updates: [{q: 5, q: {}, u: {}}]}",
                         "wrong type for 'q' field, expected object, found q: 5"},
        RequestParseCase{BatchedCommandRequest::BatchType_Update,
                         "{update: 'c', updates: [{upsert: 1, multi: 'x', q: {}, u: {}}]}",
                         "wrong type for 'multi' field, expected boolean, found multi: \"x\""},
        RequestParseCase{BatchedCommandRequest::BatchType_Delete, "{delete: 'c', deletes: 5}",
                         "wrong type for 'deletes' field, expected vector array, found "},
        RequestParseCase{BatchedCommandRequest::BatchType_Delete, "{delete: 'c', deletes: [{q: {}, limit: 'x'}]}",
                         "wrong type for 'limit' field, expected number, found "},
        RequestParseCase{BatchedCommandRequest::BatchType_Delete, "{delete: 'c', deletes: [{q: {}}]}",
                         "missing limit field"},
        RequestParseCase{BatchedCommandRequest::BatchType_Delete,
                         "{delete: 'c', deletes: [], metadata: {shardVersion: 'x'}}",
                         "wrong type for 'shardVersion' field, expected vector or array, found "},
        RequestParseCase{BatchedCommandRequest::BatchType_Delete,
                         "{delete: 'c', deletes: [], metadata: {shardVersion: ['x']}}",
                         "Could not parse version structure"}));

// An optional field has a value to read even when the command left it out, and that value must not
// leak into the output.
TEST(BatchedCommandRequestTest, DefaultsWhileUnsetAndNothingWrittenForThem) {
    BatchedCommandRequest request(BatchedCommandRequest::BatchType_Update);
    ASSERT_TRUE(request.parseBSON(fromjson("{update: 'c', updates: [{q: {a: 1}, u: {$set: {b: 1}}}]}"), nullptr));
    // Presence and value are asked separately: isOrderedSet reports that the command had no such
    // field, while getOrdered still answers true as the default.
    EXPECT_FALSE(request.isOrderedSet());
    EXPECT_TRUE(request.getOrdered());
    const BatchedUpdateDocument* update = request.getUpdateRequest()->getUpdatesAt(0);
    EXPECT_FALSE(update->getMulti());
    EXPECT_FALSE(update->getUpsert());
    // The expected document is the input itself, so writing out ordered, multi or upsert with
    // their default values would fail here.
    EXPECT_TRUE(unittest::sameDocument(fromjson("{update: 'c', updates: [{q: {a: 1}, u: {$set: {b: 1}}}]}"), request.toBSON()));
}

// The rule for a repeated field depends on the batch type, so the two halves of this test must not
// be merged into one expectation.
TEST(BatchedCommandRequestTest, RepeatedFieldsFollowEachKindsRule) {
    BatchedCommandRequest insert(BatchedCommandRequest::BatchType_Insert);
    ASSERT_TRUE(insert.parseBSON(fromjson("{insert: 'a', insert: 'b', documents: [{x: 1}], documents: [{x: 2}]}"),
                                 nullptr));
    // For an insert the last name wins, giving "b", and the two documents lists are joined: one
    // document from each makes 2 write operations.
    EXPECT_EQ("b", insert.getNS());
    EXPECT_EQ(2u, insert.sizeWriteOps());

    BatchedCommandRequest update(BatchedCommandRequest::BatchType_Update);
    ASSERT_TRUE(update.parseBSON(fromjson("{update: 'a', update: 'b', updates: []}"), nullptr));
    // For an update the first name wins, so the same repetition yields "a".
    EXPECT_EQ("a", update.getNS());
}

// Shows how limit is narrowed to an int from a double, a 64-bit integer and a double far out of
// range. One statement object is parsed three times, so each parse also has to replace the
// previous limit.
TEST(BatchedCommandRequestTest, DeleteLimitTakesAnyNumber) {
    BatchedDeleteDocument statement;
    ASSERT_TRUE(statement.parseBSON(fromjson("{q: {}, limit: 1.9}"), nullptr));
    EXPECT_EQ(1, statement.getLimit());
    // (1LL << 32) + 3 is 4294967299, which does not fit in 32 bits. The expected 3 is what its low
    // 32 bits hold, so the value is cut down, not clamped or refused.
    ASSERT_TRUE(statement.parseBSON(DOC("q" << BSONObj() << "limit" << ((1LL << 32) + 3)), nullptr));
    EXPECT_EQ(3, statement.getLimit());
    ASSERT_TRUE(statement.parseBSON(fromjson("{q: {}, limit: 1e300}"), nullptr));
    // No particular number is expected for 1e300. The check is that the statement writes out the
    // same limit that getLimit returns, whatever the conversion gave.
    EXPECT_TRUE(unittest::sameDocument(DOC("q" << BSONObj() << "limit" << statement.getLimit()), statement.toBSON()));
}

// An empty metadata object parses without error but counts as not set. A filled one has to survive
// parsing, writing and cloning unchanged.
TEST(BatchedCommandRequestTest, MetadataRoundTripsAndAnEmptyOneIsNone) {
    BatchedCommandRequest empty(BatchedCommandRequest::BatchType_Delete);
    ASSERT_TRUE(empty.parseBSON(fromjson("{delete: 'c', deletes: [], metadata: {}}"), nullptr));
    EXPECT_FALSE(empty.isMetadataSet());

    const OID epoch("0123456789abcdef01234567");
    // The version is a two-element array, built by hand with the element names "0" and "1" because
    // BSON arrays are keyed by position. The first element packs two numbers into 64 bits: (2ULL
    // << 32) | 5 puts the major number 2 in the high half and 5 in the low half. The second is the
    // epoch.
    BSONObjBuilder version;
    version.appendTimestamp("0", (2ULL << 32) | 5);
    version.append("1", epoch);
    BSONObjBuilder metadata;
    metadata.append("shardName", "s0");
    // appendArray gives the element the Array type. Appending the same object with append would
    // store it as a plain object, which is a different document to the parser.
    metadata.appendArray("shardVersion", version.obj());
    metadata.append("session", 7LL);
    BSONObjBuilder cmd;
    cmd.append("delete", "c");
    // An empty object passed to appendArray becomes an empty list, the BSON form of deletes: [].
    cmd.appendArray("deletes", BSONObj());
    cmd.append("metadata", metadata.obj());
    const BSONObj cmdObj = cmd.obj();

    BatchedCommandRequest request(BatchedCommandRequest::BatchType_Delete);
    ASSERT_TRUE(request.parseBSON(cmdObj, nullptr));
    ASSERT_TRUE(request.isMetadataSet());
    EXPECT_EQ("s0", request.getMetadata()->getShardName());
    EXPECT_EQ(2, request.getMetadata()->getShardVersion().majorNumber());
    EXPECT_EQ(epoch, request.getMetadata()->getShardVersion().epoch());
    EXPECT_TRUE(unittest::sameDocument(cmdObj, request.toBSON()));

    // The copy starts out as an insert on purpose: cloneTo has to carry over the batch type as
    // well as the contents.
    BatchedCommandRequest copy(BatchedCommandRequest::BatchType_Insert);
    request.cloneTo(&copy);
    EXPECT_EQ(BatchedCommandRequest::BatchType_Delete, copy.getBatchType());
    EXPECT_TRUE(unittest::sameDocument(cmdObj, copy.toBSON()));
    // Different addresses show that the clone has a version object of its own and does not point
    // into the metadata of the source request.
    EXPECT_NE(&request.getMetadata()->getShardVersion(), &copy.getMetadata()->getShardVersion());
}

// A type value produced by a cast, here 7, is handled as a delete: the delete request exists, the
// delete command parses, and its single statement is counted.
TEST(BatchedCommandRequestTest, AnyOtherBatchTypeIsADelete) {
    BatchedCommandRequest request(static_cast<BatchedCommandRequest::BatchType>(7));
    ASSERT_NE(nullptr, request.getDeleteRequest());
    ASSERT_TRUE(request.parseBSON(fromjson("{delete: 'c', deletes: [{q: {}, limit: 0}]}"), nullptr));
    EXPECT_EQ(1u, request.sizeWriteOps());
}

// A request counts as an index insert when it is an insert and its namespace is a database name
// followed by exactly system.indexes. The rows break one condition at a time: a longer collection
// name, no database part, and another batch type.
TEST(BatchedCommandRequestTest, IndexInsertQuestions) {
    struct Case {
        BatchedCommandRequest::BatchType type;
        const char* ns;
        bool isIndexInsert;
    } cases[] = {
        {BatchedCommandRequest::BatchType_Insert, "db.system.indexes", true},
        {BatchedCommandRequest::BatchType_Insert, "db.system.indexes2", false},
        {BatchedCommandRequest::BatchType_Insert, "system.indexes", false},
        {BatchedCommandRequest::BatchType_Update, "db.system.indexes", false},
    };
    for (const Case& c : cases) {
        BatchedCommandRequest request(c.type);
        request.setNS(c.ns);
        // Insert rows all get the same unique descriptor, so the differing answers among them come
        // from the namespace alone. The update row has no documents to add.
        if (c.type == BatchedCommandRequest::BatchType_Insert)
            request.getInsertRequest()->addToDocuments(fromjson("{ns: 'db.x', key: {a: 1}, unique: true}"));
        EXPECT_EQ(c.isIndexInsert, request.isInsertIndexRequest()) << c.ns;
        EXPECT_EQ(c.isIndexInsert, request.isUniqueIndexRequest()) << c.ns;
        // An index insert is aimed at the collection the descriptor names, so "db.system.indexes"
        // gives "db.x". Any other row is aimed at its own namespace.
        EXPECT_EQ(c.isIndexInsert ? "db.x" : c.ns, request.getTargetingNS()) << c.ns;
    }
    BatchedCommandRequest request(BatchedCommandRequest::BatchType_Insert);
    request.setNS("db.system.indexes");
    request.getInsertRequest()->addToDocuments(fromjson("{ns: 'db.x', key: {a: 1}}"));
    EXPECT_TRUE(unittest::sameDocument(fromjson("{a: 1}"), request.getIndexKeyPattern()));
}

// These static questions take the raw command object, before any request has been parsed from it,
// so they have to cope with malformed lists themselves. ns and errMsg are reused from call to
// call, and each check reads the one that the call just before it wrote.
TEST(BatchedCommandRequestTest, RawCommandQuestions) {
    std::string ns;
    std::string errMsg;
    // Both descriptors name db.c, yet the batch is refused: it is the number of descriptors that
    // counts, not the number of distinct namespaces.
    EXPECT_FALSE(BatchedCommandRequest::getIndexedNS(fromjson("{documents: [{ns: 'db.c'}, {ns: 'db.c'}]}"), &ns,
                                                     &errMsg));
    EXPECT_EQ("index write batches may only contain a single index descriptor", errMsg);
    EXPECT_TRUE(BatchedCommandRequest::getIndexedNS(fromjson("{documents: [{ns: 'db.c'}]}"), &ns, &errMsg));
    EXPECT_EQ("db.c", ns);
    EXPECT_FALSE(BatchedCommandRequest::getIndexedNS(fromjson("{documents: [{key: {a: 1}}]}"), &ns, &errMsg));
    EXPECT_EQ("index write batch contains an invalid index descriptor", errMsg);
    EXPECT_FALSE(BatchedCommandRequest::getIndexedNS(fromjson("{documents: []}"), &ns, &errMsg));
    EXPECT_EQ("index write batch is empty", errMsg);
    EXPECT_FALSE(BatchedCommandRequest::getIndexedNS(fromjson("{documents: 1}"), &ns, &errMsg));
    EXPECT_EQ("index write batch is invalid", errMsg);

    // The item 1 is not an object and is passed over, and upsert: 1 counts as true. This is looser
    // than parsing, where a number in a boolean field is an error.
    EXPECT_TRUE(BatchedCommandRequest::containsUpserts(fromjson("{updates: [1, {upsert: 1}]}")));
    // An updates field that is an object is not searched, even though a true upsert sits inside
    // it.
    EXPECT_FALSE(BatchedCommandRequest::containsUpserts(fromjson("{updates: {a: {upsert: true}}}")));
    EXPECT_FALSE(BatchedCommandRequest::containsUpserts(fromjson("{updates: [{upsert: false}]}")));
}

// The same questions asked of a parsed request read every item it kept,
// from every list of the document.
TEST(BatchedCommandRequestTest, ParsedRequestQuestions) {
    // Repeated documents lists are judged together: an empty list followed by one descriptor makes
    // one and succeeds, while one plus one makes two and is refused. Updates and deletes have no
    // documents, so they give the same answer as an empty insert.
    const struct {
        BatchedCommandRequest::BatchType type;
        const char* json;
        bool upserts;
        const char* indexedNS;  // or the reason when the request names none
    } cases[] = {
        {BatchedCommandRequest::BatchType_Insert, "{insert: 'system.indexes', documents: [{ns: 'db.c'}]}", false,
         "db.c"},
        {BatchedCommandRequest::BatchType_Insert,
         "{insert: 'system.indexes', documents: [], documents: [{ns: 'db.c'}]}", false, "db.c"},
        {BatchedCommandRequest::BatchType_Insert,
         "{insert: 'system.indexes', documents: [{ns: 'db.c'}], documents: [{ns: 'db.d'}]}", false,
         "index write batches may only contain a single index descriptor"},
        {BatchedCommandRequest::BatchType_Insert, "{insert: 'system.indexes', documents: [{key: {a: 1}}]}", false,
         "index write batch contains an invalid index descriptor"},
        {BatchedCommandRequest::BatchType_Insert, "{insert: 'system.indexes', documents: []}", false,
         "index write batch is empty"},
        {BatchedCommandRequest::BatchType_Update,
         "{update: 'c', updates: [{q: {}, u: {}}, {q: {}, u: {}, upsert: true}]}", true, "index write batch is empty"},
        {BatchedCommandRequest::BatchType_Update, "{update: 'c', updates: [{q: {}, u: {}, upsert: false}]}", false,
         "index write batch is empty"},
        {BatchedCommandRequest::BatchType_Delete, "{delete: 'c', deletes: [{q: {}, limit: 1}]}", false,
         "index write batch is empty"},
    };
    for (const auto& c : cases) {
        // Adds the row's JSON to any failure below, since the loop shares the same assertion lines
        // between rows.
        SCOPED_TRACE(c.json);
        BatchedCommandRequest request(c.type);
        std::string errMsg;
        ASSERT_TRUE(request.parseBSON(fromjson(c.json), &errMsg)) << errMsg;
        EXPECT_EQ(c.upserts, request.containsUpserts());
        std::string ns;
        // indexedNS holds either a namespace or a reason, and the return value picks which output
        // it is compared with. A row that succeeds when it should fail is still caught, because a
        // reason never equals the namespace found.
        if (request.getIndexedNS(&ns, &errMsg))
            EXPECT_EQ(c.indexedNS, ns);
        else
            EXPECT_EQ(c.indexedNS, errMsg);
    }
}

// The parsed documents outlive the bytes parsed: the request holds its own
// copy of a command that owns no buffer, and its clone and a record built
// from its documents outlive the request.
TEST(BatchedCommandRequestTest, DocumentsOutliveTheParsedBytesAndClonesTheRequest) {
    const struct {
        BatchedCommandRequest::BatchType type;
        const char* json;
    } cases[] = {
        {BatchedCommandRequest::BatchType_Insert, "{insert: 'c', documents: [{_id: 1, a: 'x'}, {_id: 2}]}"},
        {BatchedCommandRequest::BatchType_Update,
         "{update: 'c', updates: [{q: {_id: 1}, u: {$inc: {a: 1}}}, {q: {b: 2}, u: {c: 3}, upsert: true}]}"},
        {BatchedCommandRequest::BatchType_Delete, "{delete: 'c', deletes: [{q: {_id: 1}, limit: 1}, {q: {}, limit: 0}]}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const BSONObj expected = fromjson(c.json);
        // Held by pointer so that the request can be destroyed in the middle of the iteration,
        // while the clone and the rebuilt insert live on.
        auto request = std::make_unique<BatchedCommandRequest>(c.type);
        {
            // A BSONObj made from a bare pointer is a view and does not own its bytes. This string
            // is the only owner of the buffer, and it goes away at the end of the block.
            std::string unowned(expected.bytes(), static_cast<std::size_t>(expected.objsize()));
            std::string errMsg;
            ASSERT_TRUE(request->parseBSON(BSONObj(unowned.data()), &errMsg)) << errMsg;
            // Overwriting with the same length reuses the buffer, so a request that kept a view
            // would now read 0xff bytes. Without this step the freed memory might still hold the
            // old document and hide the mistake.
            unowned.assign(unowned.size(), '\xff');
        }
        EXPECT_TRUE(unittest::sameDocument(request->toBSON(), expected));
        BatchedCommandRequest clone(c.type);
        request->cloneTo(&clone);
        BatchedInsertRequest rebuilt;
        if (c.type == BatchedCommandRequest::BatchType_Insert) {
            for (const BSONObj& document : request->getInsertRequest()->getDocuments())
                rebuilt.addToDocuments(document);
        }
        // Has to come before the checks below. Comparing while the request is alive would prove
        // nothing about whether the clone and the rebuilt insert hold their own data.
        request.reset();
        EXPECT_TRUE(unittest::sameDocument(clone.toBSON(), expected));
        if (c.type == BatchedCommandRequest::BatchType_Insert) {
            ASSERT_EQ(rebuilt.sizeDocuments(), 2u);
            EXPECT_TRUE(unittest::sameDocument(rebuilt.getDocumentsAt(0), fromjson("{_id: 1, a: 'x'}")));
        }
    }
}

// Statements parsed from a command and statements added one by one make one
// list, in their order; parsing again, or a parse that fails part way,
// leaves the list holding exactly the statements it read.
TEST(BatchedCommandRequestTest, ParsedAndAddedStatementsShareTheirList) {
    BatchedUpdateRequest updates;
    std::string errMsg;
    ASSERT_TRUE(updates.parseBSON(fromjson("{update: 'c', updates: [{q: {_id: 1}, u: {a: 1}}, {q: {_id: 2}, u: {a: 2}}]}"),
                                  &errMsg))
        << errMsg;
    auto added = std::make_unique<BatchedUpdateDocument>();
    ASSERT_TRUE(added->parseBSON(fromjson("{q: {_id: 3}, u: {a: 3}}"), &errMsg)) << errMsg;
    // The list takes over the statement, so the unique_ptr gives it up with release and must not
    // delete it as well.
    updates.addToUpdates(added.release());
    EXPECT_TRUE(unittest::sameDocument(
        updates.toBSON(),
        fromjson("{update: 'c', updates: [{q: {_id: 1}, u: {a: 1}}, {q: {_id: 2}, u: {a: 2}}, {q: {_id: 3}, u: {a: 3}}]}")));
    // Cloned while the list has three statements, so that the failing parse below can be shown to
    // leave the clone alone.
    BatchedUpdateRequest clone;
    updates.cloneTo(&clone);
    // The second statement has no u, so the parse fails after reading the first. What remains is
    // the one statement with _id 4: the three earlier ones are gone and the incomplete one is not
    // kept.
    EXPECT_FALSE(updates.parseBSON(fromjson("{update: 'c', updates: [{q: {_id: 4}, u: {a: 4}}, {q: {_id: 5}}]}"), &errMsg));
    ASSERT_EQ(updates.sizeUpdates(), 1u);
    EXPECT_TRUE(unittest::sameDocument(updates.getUpdatesAt(0)->getQuery(), fromjson("{_id: 4}")));
    ASSERT_EQ(clone.sizeUpdates(), 3u);
    EXPECT_TRUE(unittest::sameDocument(clone.getUpdatesAt(2)->getQuery(), fromjson("{_id: 3}")));
    // setUpdates replaces the list and does not append: the clone goes from 3 statements to 1, not
    // to 4.
    clone.setUpdates(updates.getUpdates());
    ASSERT_EQ(clone.sizeUpdates(), 1u);

    BatchedDeleteRequest deletes;
    ASSERT_TRUE(deletes.parseBSON(fromjson("{delete: 'c', deletes: [{q: {_id: 1}, limit: 1}]}"), &errMsg)) << errMsg;
    auto addedDelete = std::make_unique<BatchedDeleteDocument>();
    ASSERT_TRUE(addedDelete->parseBSON(fromjson("{q: {_id: 2}, limit: 0}"), &errMsg)) << errMsg;
    deletes.addToDeletes(addedDelete.release());
    EXPECT_TRUE(unittest::sameDocument(
        deletes.toBSON(), fromjson("{delete: 'c', deletes: [{q: {_id: 1}, limit: 1}, {q: {_id: 2}, limit: 0}]}")));
    // The list held two statements, one parsed and one added. A new parse starts over, so the size
    // is 1 and not 3.
    ASSERT_TRUE(deletes.parseBSON(fromjson("{delete: 'c', deletes: [{q: {_id: 3}, limit: 1}]}"), &errMsg)) << errMsg;
    ASSERT_EQ(deletes.sizeDeletes(), 1u);
    EXPECT_TRUE(unittest::sameDocument(deletes.getDeletesAt(0)->getQuery(), fromjson("{_id: 3}")));
}

// A statement parsed alone owns its documents.
TEST(BatchedCommandRequestTest, StatementParsedAloneOwnsItsDocuments) {
    const BSONObj source = fromjson("{q: {_id: 1}, u: {$set: {a: 1}}}");
    BatchedUpdateDocument update;
    std::string errMsg;
    // Built from the pointer alone, this argument owns nothing, so the isOwned results below must
    // come from a copy made while parsing.
    ASSERT_TRUE(update.parseBSON(BSONObj(source.bytes()), &errMsg)) << errMsg;
    EXPECT_TRUE(update.getQuery().isOwned());
    EXPECT_TRUE(update.getUpdateExpr().isOwned());
    BatchedDeleteDocument deleteDoc;
    // The temporary document from fromjson lives only until the parse call is finished, so the
    // query read afterwards cannot lean on its bytes.
    ASSERT_TRUE(deleteDoc.parseBSON(BSONObj(fromjson("{q: {_id: 1}, limit: 1}").bytes()), &errMsg)) << errMsg;
    EXPECT_TRUE(deleteDoc.getQuery().isOwned());
}

// Of these write concerns, only a w equal to zero, as an integer or a double, makes the request
// non-verbose. A w of 1, a string w, an object without w, and no write concern at all are verbose.
TEST(BatchedCommandRequestTest, VerboseWriteConcern) {
    struct Case {
        const char* writeConcern;  // null: none set
        bool verbose;
    } cases[] = {{"{w: 0}", false}, {"{w: 0.0}", false}, {"{w: 1}", true},
                 {"{w: 'majority'}", true}, {"{j: true}", true}, {nullptr, true}};
    for (const Case& c : cases) {
        BatchedCommandRequest request(BatchedCommandRequest::BatchType_Insert);
        if (c.writeConcern)
            request.setWriteConcern(fromjson(c.writeConcern));
        EXPECT_EQ(c.verbose, request.isVerboseWC()) << (c.writeConcern ? c.writeConcern : "none");
    }
}

}  // namespace
}  // namespace telvo
