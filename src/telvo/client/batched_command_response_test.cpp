/*
 * Builds replies through the setters or parses them from JSON, writes them back and compares the
 * documents. Between them the tests cover the defaults of unset fields, the number forms of
 * counts, the written field order, copying, empty lists and failed parses. Where a failure message
 * goes on to describe the value found, its start is compared, which pins the record's own wording
 * and leaves the printed value free.
 */
#include "telvo/client/batched_command_response.h"

#include <gtest/gtest.h>

#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/same_document.h"

namespace telvo {
namespace {

TEST(BatchedCommandResponseTest, OkAloneIsValidWithTheDefaults) {
    BatchedCommandResponse response;
    std::string errMsg;
    ASSERT_TRUE(response.parseBSON(fromjson("{ok: 1.0}"), &errMsg)) << errMsg;
    EXPECT_TRUE(response.isValid(&errMsg));
    // The double 1.0 is read into an int, which is why it comes back out as a NumberInt below.
    EXPECT_EQ(1, response.getOk());
    EXPECT_EQ(8, response.getErrCode());
    EXPECT_EQ(0, response.getN());
    // The defaults the getters just gave (8 and 0) must not show up here: a field whose flag is
    // unset stays out of the document.
    EXPECT_TRUE(unittest::sameDocument(DOC("ok" << 1), response.toBSON()));
    EXPECT_EQ(NumberInt, response.toBSON().firstElement().type());

    BatchedCommandResponse empty;
    EXPECT_FALSE(empty.isValid(&errMsg));
    EXPECT_EQ("missing ok field", errMsg);
}

// Every count this record writes reads back, in each of its number forms;
// a count that is no whole number is refused.
TEST(BatchedCommandResponseTest, CountsRoundTripInEveryNumberForm) {
    // One count for each written form, 5 as an int, 2^30 as a double and 2^40 as a long, plus a
    // negative one that must keep its sign.
    for (const long long count : {5LL, 1LL << 30, 1LL << 40, -(1LL << 35)}) {
        BatchedCommandResponse written;
        written.setOk(1);
        written.setN(count);
        written.setNModified(count);
        BatchedCommandResponse read;
        std::string errMsg;
        ASSERT_TRUE(read.parseBSON(written.toBSON(), &errMsg)) << count << ": " << errMsg;
        EXPECT_EQ(count, read.getN());
        EXPECT_EQ(count, read.getNModified());
    }
    // No "ok" is set here, since toBSON writes what is present without asking isValid. Both limits
    // are exclusive: exactly 2^30 already leaves the int form, and exactly 2^40 the double form.
    BatchedCommandResponse written;
    written.setN(1LL << 30);
    EXPECT_EQ(NumberDouble, written.toBSON().getField("n").type());
    written.setN(1LL << 40);
    EXPECT_EQ(NumberLong, written.toBSON().getField("n").type());

    BatchedCommandResponse read;
    std::string errMsg;
    EXPECT_FALSE(read.parseBSON(fromjson("{ok: 1, n: 5.5}"), &errMsg));
    // rfind from position 0 can match at the start alone, so a result of 0 means that the message
    // begins with this text.
    EXPECT_EQ(0u, errMsg.rfind("wrong type for 'n' field, expected long, found ", 0)) << errMsg;
    EXPECT_FALSE(read.parseBSON(fromjson("{ok: 1, nModified: 'x'}"), &errMsg));
    EXPECT_EQ(0u, errMsg.rfind("wrong type for 'nModified' field, expected long, found ", 0)) << errMsg;
}

TEST(BatchedCommandResponseTest, FieldsAreWrittenInReplyOrder) {
    BatchedCommandResponse response;
    response.setOk(1);
    response.setN(4);
    response.setNModified(3);
    // The response takes over this record and the two below, so the test deletes none of them.
    auto* upsert = new BatchedUpsertDetail;
    upsert->setIndex(2);
    // The name "upserted" is dropped and the value kept: the expected document shows it as _id:
    // 'x'.
    upsert->setUpsertedID(DOC("upserted" << "x"));
    response.addToUpsertDetails(upsert);
    auto* error = new WriteErrorDetail;
    error->setIndex(1);
    error->setErrCode(11000);
    error->setErrMessage("dup");
    response.addToErrDetails(error);
    auto* wcError = new WCErrorDetail;
    wcError->setErrCode(64);
    wcError->setErrInfo(DOC("wtimeout" << true));
    response.setWriteConcernError(wcError);
    // nModified comes before n although setN was called first: the order belongs to toBSON, not to
    // the calls.
    const BSONObj expected = fromjson(
        "{ok: 1, nModified: 3, n: 4, upserted: [{index: 2, _id: 'x'}], writeErrors: [{index: 1, code: 11000, "
        "errmsg: 'dup'}], writeConcernError: {code: 64, errInfo: {wtimeout: true}}}");
    EXPECT_TRUE(unittest::sameDocument(expected, response.toBSON()));

    BatchedCommandResponse parsed;
    std::string errMsg;
    ASSERT_TRUE(parsed.parseBSON(expected, &errMsg)) << errMsg;
    EXPECT_TRUE(unittest::sameDocument(expected, parsed.toBSON()));
    // The copy needs detail records of its own, because both responses delete what they hold when
    // they go out of scope.
    BatchedCommandResponse copy;
    parsed.cloneTo(&copy);
    EXPECT_TRUE(unittest::sameDocument(expected, copy.toBSON()));
    EXPECT_EQ("implement me", copy.getErrDetailsAt(0)->toString());
}

TEST(BatchedCommandResponseTest, EmptyListsExistWhenParsedButNotWhenCopied) {
    BatchedCommandResponse response;
    // An empty array still creates the list, as presence is told by the pointer and not by the
    // size.
    ASSERT_TRUE(response.parseBSON(fromjson("{ok: 1, upserted: []}"), nullptr));
    EXPECT_TRUE(response.isUpsertDetailsSet());
    EXPECT_TRUE(unittest::sameDocument(fromjson("{ok: 1, upserted: []}"), response.toBSON()));

    BatchedCommandResponse copy;
    // With no entries to copy, the target gets no list, so "upserted: []" does not survive a
    // clone.
    response.cloneTo(&copy);
    EXPECT_FALSE(copy.isUpsertDetailsSet());
    copy.setUpsertDetails({});
    EXPECT_FALSE(copy.isUpsertDetailsSet());
}

TEST(BatchedCommandResponseTest, BadDetailsFailTheParse) {
    // The first prefix includes the BSON type number of the bad entry, 16 for a 32-bit integer;
    // the others stop just before the description of what was found.
    struct Case {
        const char* json;
        const char* errorPrefix;
    } cases[] = {
        {"{ok: 1, writeErrors: [5]}", "wrong type for 'writeErrors' field contents, expected object, found 16"},
        {"{ok: 1, upserted: 5}", "wrong type for 'upserted' field, expected vector array, found "},
        {"{ok: 1, upserted: [{index: 0, _id: [1]}]}", "wrong type for '_id' field, expected id, found "},
        {"{ok: 1, writeConcernError: 5}", "wrong type for 'writeConcernError' field, expected Object/Array, found "},
        {"{ok: 'x'}", "wrong type for 'ok' field, expected number, found "},
        {"{ok: 1, code: 1.5}", "wrong type for 'code' field, expected integer, found "},
    };
    for (const auto& c : cases) {
        BatchedCommandResponse response;
        std::string errMsg;
        EXPECT_FALSE(response.parseBSON(fromjson(c.json), &errMsg)) << c.json;
        EXPECT_EQ(0u, errMsg.rfind(c.errorPrefix, 0)) << c.json << ": " << errMsg;
    }
    // Entries are read, not checked.
    BatchedCommandResponse response;
    ASSERT_TRUE(response.parseBSON(fromjson("{ok: 1, upserted: [{index: 0, _id: 'a'}], writeErrors: [{index: 0}]}"),
                                   nullptr));
    // The id is held as a one-element document, so its type is asked of the first element.
    EXPECT_EQ(String, response.getUpsertDetailsAt(0)->getUpsertedID().firstElement().type());
    // WriteErrorDetail::isValid would refuse this entry for its absent code, yet the parse accepts
    // it; the flag is how a reader tells.
    EXPECT_FALSE(response.getErrDetailsAt(0)->isErrCodeSet());
}

}  // namespace
}  // namespace telvo
