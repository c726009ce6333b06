/*
 * Checks how Message frames are built, owned, parsed and printed, without a network. Bodies are
 * put together byte by byte or by the assemble functions, then read back through DbMessage and
 * QueryMessage, which work through a frame from front to back, or through QueryResult, which
 * overlays a reply. Malformed frames are told apart by error code, so the codes are part of what
 * is tested.
 */
#include "telvo/util/net/message.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "telvo/bson/json.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/unittest/exception_code.h"

namespace telvo {
namespace {

// A frame of exactly the given body bytes after a header for operation op,
// allocated with the C allocator for a Message to own.
Message frameOf(int op, const std::string& body) {
    Message m;
    m.setData(op, body.data(), body.size());
    return m;
}

// Copies the value in the machine's own byte order, zero bytes included.
std::string int32Bytes(int value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// The explicit length matters because a document contains zero bytes, which would otherwise cut
// the string short.
std::string docBytes(const BSONObj& obj) {
    return std::string(obj.bytes(), obj.objsize());
}

TEST(MessageTest, SetDataWritesTheHeaderAndOwnsTheFrame) {
    Message m;
    EXPECT_TRUE(m.empty());
    m.setData(dbQuery, "abc", 3);
    ASSERT_FALSE(m.empty());
    // 16 bytes of header and 3 of body.
    EXPECT_EQ(19, m.size());
    EXPECT_EQ(dbQuery, m.operation());
    // The last two bytes of the header must be written as zero, since freshly allocated memory can
    // hold anything.
    EXPECT_EQ(0, m.singleData()[14]);
    EXPECT_EQ(0, m.singleData()[15]);
    EXPECT_EQ(0, std::memcmp("abc", m.header()->data(), 3));
    // A second setData on a full message is an internal error.
    EXPECT_THROW(m.setData(dbQuery, "x", 1), AssertionException);
    // reset returns the message to its first state; asking an empty message for its header throws
    // instead of giving a null pointer.
    m.reset();
    EXPECT_TRUE(m.empty());
    EXPECT_THROW(m.header(), AssertionException);
}

TEST(MessageTest, OperationNames) {
    const std::pair<int, const char*> cases[] = {
        {0, "none"},      {1, "reply"},      {1000, "msg"},    {2001, "update"},     {2002, "insert"},
        {2004, "query"},  {2005, "getmore"}, {2006, "remove"}, {2007, "killcursors"},
    };
    for (const auto& [code, name] : cases) {
        EXPECT_EQ(name, opToString(code));
        EXPECT_EQ(name, opNameOrCode(code));
    }
    // A code without a name is described by its number.
    for (const int code : {2003, 3000, 9999, -5})
        EXPECT_EQ(std::to_string(code), opNameOrCode(code));
    // opToString throws for the same code that opNameOrCode turns into a number, so it suits codes
    // already known to be valid.
    const auto thrown = unittest::thrownException([] { opToString(2003); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(16141, thrown->code);
    EXPECT_EQ("cannot translate opcode 2003", thrown->message);
}

TEST(MessageTest, QueryRequestRoundTripsWithAndWithoutSelector) {
    const BSONObj query = fromjson("{a: 1}");
    const BSONObj fields = fromjson("{b: 1}");
    for (const BSONObj* selector : {static_cast<const BSONObj*>(nullptr), &fields}) {
        Message m;
        assembleQueryRequest("test.c", query, 7, 3, selector, QueryOption_CursorTailable, m);
        // Header 16, flags 4, "test.c" with its zero 7, skip 4 and return count 4 make 35 bytes
        // before the documents; the selector adds to the length when there is one.
        const int expectedLength = kMsgHeaderSize + 4 + 7 + 4 + 4 + query.objsize() +
                                   (selector ? selector->objsize() : 0);
        EXPECT_EQ(expectedLength, m.size());
        EXPECT_EQ(dbQuery, m.operation());
        EXPECT_EQ(0, m.singleData()[14]);
        EXPECT_EQ(0, m.singleData()[15]);

        // QueryMessage pulls its fields through d, which is why d is asked at the end whether any
        // documents are left.
        DbMessage d(m);
        QueryMessage q(d);
        EXPECT_EQ("test.c", q.ns);
        EXPECT_EQ(3, q.ntoskip);
        EXPECT_EQ(7, q.ntoreturn);
        EXPECT_EQ(QueryOption_CursorTailable, q.queryOptions);
        EXPECT_EQ(0, q.query.woCompare(query));
        // A request without a selector reads back as an empty object, not as an error.
        EXPECT_EQ(0, q.fields.woCompare(selector ? *selector : BSONObj()));
        EXPECT_FALSE(d.moreJSObjs());
    }
}

TEST(MessageTest, DbMessageReadsFieldsInOrder) {
    const BSONObj a = fromjson("{x: 1}");
    const BSONObj b = fromjson("{y: 'z'}");
    // All eight bytes differ, so a swapped or dropped byte changes the value.
    const long long cursorId = 0x0102030405060708LL;
    // The length of 5 keeps the zero that ends the namespace; without it the following integer
    // would be read as part of the name.
    const std::string body = int32Bytes(5) + std::string("db.c\0", 5) + int32Bytes(9) +
                             std::string(reinterpret_cast<const char*>(&cursorId), 8) + docBytes(a) + docBytes(b);
    Message m = frameOf(dbInsert, body);
    DbMessage d(m);
    EXPECT_EQ(5, d.reservedField());
    EXPECT_STREQ("db.c", d.getns());
    // Each pull moves the read position, so the calls must follow the order in which the body was
    // put together.
    EXPECT_EQ(9, d.pullInt());
    EXPECT_EQ(cursorId, d.pullInt64());
    ASSERT_TRUE(d.moreJSObjs());
    EXPECT_EQ(0, d.nextJsObj().woCompare(a));
    EXPECT_EQ(0, d.nextJsObj().woCompare(b));
    EXPECT_FALSE(d.moreJSObjs());
    // At the end of the frame a further read throws and does not run past the buffer.
    EXPECT_THROW(d.pullInt(), AssertionException);
}

// Malformed bodies are refused with the named code, never read past.
TEST(MessageTest, MalformedBodiesAreRefused) {
    const BSONObj good = fromjson("{a: 1}");
    std::string corrupt = docBytes(good);
    corrupt[4] = 0x7f;  // an element type that does not exist
    std::string longer = docBytes(good);
    const int claimed = good.objsize() + 10;
    // Overwrites the document's own size word with a value 10 too large, while the frame keeps its
    // real length.
    std::memcpy(&longer[0], &claimed, 4);

    // A complete start of a query (reserved word, namespace, skip 0, return 1) that stops just
    // where the query document should begin.
    const std::string head = int32Bytes(0) + std::string("db.c\0", 5) + int32Bytes(0) + int32Bytes(1);
    struct Case {
        const char* what;
        std::string body;
        int code;
    };
    // The cases break the body at successively later points of the parse, so the code tells which
    // check refused it. The size of 3 is followed by four more bytes to get past the test for too
    // little data: the smallest document takes 5 bytes, its size word and an end byte.
    const Case cases[] = {
        {"no reserved word", std::string("\1\2", 2), 18633},
        {"namespace without its zero", int32Bytes(0) + "db.c", 18634},
        {"no skip", int32Bytes(0) + std::string("db.c\0", 5), 18633},
        {"no query document", head, 10304},
        {"document size below 5", head + int32Bytes(3) + std::string(4, '\0'), 10305},
        {"document larger than the frame", head + longer, 10306},
        {"document with a bad element", head + corrupt, 10307},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Message m = frameOf(dbQuery, c.body);
        // Both constructors are inside the lambda because some bodies can fail in the first and
        // others in the second.
        const auto thrown = unittest::thrownException([&] {
            DbMessage d(m);
            QueryMessage q(d);
        });
        ASSERT_TRUE(thrown);
        EXPECT_EQ(c.code, thrown->code);
    }
}

// A message whose documents follow the namespace directly (an insert): one
// that ends with its namespace holds no documents; too few bytes after it
// are too few for a document.
TEST(MessageTest, DocumentsRightAfterTheNamespaceAreRequired) {
    const std::string head = int32Bytes(0) + std::string("db.c\0", 5);
    struct Case {
        const char* what;
        std::string body;
        int code;
        const char* message;
    };
    // Nothing left and too little left are separate errors. In the second case the size word
    // claims 5, the smallest valid size, but just 4 bytes are there.
    const Case cases[] = {
        {"nothing after the namespace", head, 13066, "Message contains no documents"},
        {"four bytes after the namespace", head + int32Bytes(5), 10304,
         "Client Error: Remaining data too small for BSON object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Message m = frameOf(dbInsert, c.body);
        const auto thrown = unittest::thrownException([&] {
            DbMessage d(m);
            d.nextJsObj();
        });
        ASSERT_TRUE(thrown);
        EXPECT_EQ(c.code, thrown->code);
        EXPECT_EQ(c.message, thrown->message);
    }
}

TEST(MessageTest, ReplyFieldsReadBackAsWritten) {
    char frame[kReplyPrefixSize] = {};
    // QueryResult works directly on frame, so the array must outlive it and the setters change the
    // array's bytes.
    QueryResult reply(frame);
    reply.header().setLen(kReplyPrefixSize);
    reply.header().setOperation(opReply);
    reply.setResultFlags(ResultFlag_AwaitCapable);
    // A negative value shows that the sign survives the round trip.
    reply.setCursorId(-2);
    reply.setStartingFrom(101);
    reply.setNReturned(49);
    EXPECT_EQ(kReplyPrefixSize, reply.header().len());
    EXPECT_EQ(opReply, reply.header().operation());
    EXPECT_EQ(8, reply.resultFlags());
    EXPECT_EQ(-2, reply.cursorId());
    EXPECT_EQ(101, reply.startingFrom());
    EXPECT_EQ(49, reply.nReturned());
    int flagsOnWire;
    // The flags come right after the 16-byte header. Reading the raw bytes checks their place,
    // which the getters alone could not: a setter and getter sharing a wrong offset would still
    // agree.
    std::memcpy(&flagsOnWire, frame + 16, 4);
    EXPECT_EQ(8, flagsOnWire);
}

TEST(MessageTest, AQueryReplyHoldsOneDocumentAndNeedsAnEmptyMessage) {
    const BSONObj doc = fromjson("{ok: 1, n: 3}");
    Message m;
    makeQueryReply(ResultFlag_ErrSet, m, doc);
    ASSERT_EQ(kReplyPrefixSize + doc.objsize(), m.size());
    QueryResult reply(m.singleData());
    EXPECT_EQ(opReply, reply.header().operation());
    EXPECT_EQ(ResultFlag_ErrSet, reply.resultFlags());
    EXPECT_EQ(0, reply.cursorId());
    EXPECT_EQ(0, reply.startingFrom());
    EXPECT_EQ(1, reply.nReturned());
    EXPECT_EQ(docBytes(doc), std::string(reply.data(), doc.objsize()));

    // The message already holds a reply, so a second one is refused, and the size check below
    // shows that the first is left as it was.
    const auto e = unittest::thrownException([&] { makeQueryReply(0, m, doc); });
    ASSERT_TRUE(e);
    EXPECT_EQ(0, e->code);
    EXPECT_EQ(kReplyPrefixSize + doc.objsize(), m.size());
}

TEST(MessageTest, RequestIdsAreConsecutive) {
    // Compared relative to the first value, because other tests in the program may already have
    // drawn ids.
    const int first = nextMessageId();
    EXPECT_EQ(first + 1, nextMessageId());
    EXPECT_EQ(first + 2, nextMessageId());
}

TEST(MessageTest, AdoptedFrameIsFreedByItsOwner) {
    Message received;
    // Allocated with malloc because the message frees what it owns with the C allocator; the true
    // passed below hands over that ownership.
    char* frame = static_cast<char*>(std::malloc(kMsgHeaderSize));
    received.setData(reinterpret_cast<MsgData*>(frame), true);
    // The length is written before size() is called, as the allocated bytes start out undefined.
    received.header()->setLen(kMsgHeaderSize);
    Message moved(std::move(received));
    // The source must be empty after the move, or both messages would free the same frame.
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(kMsgHeaderSize, moved.size());
}

TEST(MessageTest, ToStringNamesTheOperationLengthAndRequestFields) {
    const BSONObj query = fromjson("{a: 1}");
    const BSONObj update = fromjson("{$set: {b: 2}}");
    Message insert, upd, remove, getMore;
    // Two documents go in, but the expected text below shows just the first.
    assembleInsertRequest("test.c", {fromjson("{_id: 1}"), fromjson("{_id: 2}")}, 0, insert);
    assembleUpdateRequest("test.c", query, update, 3, upd);
    assembleDeleteRequest("test.c", query, 1, remove);
    assembleGetMoreRequest("test.c", 0, 0, 5, getMore);
    const auto head = [](const Message& m) {
        return "op: " + opToString(m.operation()) + " len: " + std::to_string(m.size());
    };
    // The cases refer to the messages instead of holding them, so the messages must stay in scope
    // until the loop is done.
    const struct {
        const Message& message;
        std::string text;
    } cases[] = {
        {insert, head(insert) + " ns: test.c{ _id: 1 }"},
        {upd, head(upd) + " ns: test.c flags: 3 query: { a: 1 } update: { $set: { b: 2 } }"},
        {remove, head(remove) + " ns: test.c flags: 1 query: { a: 1 }"},
        {getMore, head(getMore) + " ns: test.c CANNOT HANDLE YET"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text, c.message.toString());

    // 16 + 2 + 1 = 19: the zero after "hi" is counted, and a dbMsg is shown without a namespace.
    Message text = frameOf(dbMsg, std::string("hi") + '\0');
    EXPECT_EQ("op: " + opToString(dbMsg) + " len: 19", text.toString());

    // A code without a name is shown by its number, in the request range too.
    const std::string nsBody = int32Bytes(0) + "test.c" + '\0';
    // The body is 4 + 6 + 1 = 11 bytes, which with the header makes 27. 1234 and -5 are not
    // treated as requests, so their namespace is left out, while 2003 below has it printed.
    EXPECT_EQ("op: 1234 len: 27", frameOf(1234, nsBody).toString());
    EXPECT_EQ("op: -5 len: 27", frameOf(-5, nsBody).toString());
    EXPECT_EQ("op: 2003 len: 27 ns: test.c CANNOT HANDLE YET", frameOf(2003, nsBody).toString());
}

TEST(MessageTest, ToStringCountsEveryPartAndReadsNoMultiPartRequest) {
    std::string header(kMsgHeaderSize, '\0');
    MsgData* data = reinterpret_cast<MsgData*>(header.data());
    // The header claims 20 bytes, the sum of both parts, not the size of the buffer it sits in.
    data->setLen(kMsgHeaderSize + 4);
    data->setOperation(dbMsg);
    std::string body(4, 'x');
    Message parts;
    parts.appendData(header.data(), kMsgHeaderSize);
    parts.appendData(body.data(), 4);
    EXPECT_EQ("op: " + opToString(dbMsg) + " len: 20", parts.toString());

    // Changing the header buffer also changes the message, which refers to that memory. An
    // insert's text needs the namespace from the body, and reading it takes a single buffer, hence
    // the exception.
    data->setOperation(dbInsert);
    const auto thrown = unittest::thrownException([&] { parts.toString(); });
    ASSERT_TRUE(thrown.has_value());
    EXPECT_EQ(13273, thrown->code);
}

}  // namespace
}  // namespace telvo
