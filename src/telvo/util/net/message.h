// Wire messages: the framed binary messages that client and server exchange.
// A frame is a 16-byte header (MsgData) and a body; every integer in it is
// little-endian and every string a C string. This file holds the operation
// codes, the option and flag bits carried in bodies, the in-memory Message
// that owns one frame, the readers of received bodies (DbMessage and the
// QueryMessage it yields) and the writer of query bodies.
//
// Received bytes are untrusted: the readers never read past the frame and
// refuse a malformed body with a user assertion naming what is wrong.
//
// A Message, and a DbMessage reading it, are used by one thread at a time;
// the request-id counter is the only shared state, advanced atomically.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "telvo/bson/bsonobj.h"

namespace telvo {

// The 16-bit operation field of a message header.
enum Operations {
    opReply = 1,
    dbMsg = 1000,
    dbUpdate = 2001,
    dbInsert = 2002,
    // 2003 is not used.
    dbQuery = 2004,
    dbGetMore = 2005,
    dbDelete = 2006,
    dbKillCursors = 2007,
};

// The printed name of an operation code; a code without one is internal
// assertion 16141 "cannot translate opcode <code>".
std::string opToString(int op);
// The printed name of an operation code, or the code in decimal when it has
// none: for the lines and listings that describe whatever request arrived.
std::string opNameOrCode(int op);

// Bits of a query body's option word (and of a get-more's flags).
enum QueryOptions {
    QueryOption_CursorTailable = 1 << 1,
    QueryOption_SlaveOk = 1 << 2,
    QueryOption_OplogReplay = 1 << 3,
    QueryOption_NoCursorTimeout = 1 << 4,
    QueryOption_AwaitData = 1 << 5,
    QueryOption_Exhaust = 1 << 6,
    QueryOption_PartialResults = 1 << 7,
};

// Bits of a reply's response flags.
enum ResultFlagType {
    ResultFlag_CursorNotFound = 1,
    ResultFlag_ErrSet = 2,
    ResultFlag_ShardConfigStale = 4,
    ResultFlag_AwaitCapable = 8,
};

// Bits of the flags words of insert, update and delete bodies.
enum InsertOptions { InsertOption_ContinueOnError = 1 << 0 };
enum UpdateOptions { UpdateOption_Upsert = 1 << 0, UpdateOption_Multi = 1 << 1 };
enum RemoveOptions { RemoveOption_JustOne = 1 << 0 };

// The process-wide request-id counter, shared by every connection: answers
// its current value (0 first) and advances it by one. Safe from any thread.
int nextMessageId();

// The header is 16 bytes; a receiver accepts frames of 16 to 48000000 bytes.
constexpr int kMsgHeaderSize = 16;
constexpr int kMaxMessageSizeBytes = 48000000;
// A reply body starts with flags, cursor id, starting-from and the count.
constexpr int kReplyPrefixSize = kMsgHeaderSize + 20;

// The header at the start of a frame, read and written in place. The frame
// must hold at least the 16 header bytes; data() is the body that follows.
class MsgData {
public:
    int len() const {
        return readInt(0);
    }
    void setLen(int length) {
        writeInt(0, length);
    }
    int id() const {
        return readInt(4);
    }
    void setId(int id) {
        writeInt(4, id);
    }
    int responseTo() const {
        return readInt(8);
    }
    void setResponseTo(int id) {
        writeInt(8, id);
    }
    // The 16-bit field alone; bytes 14 and 15 are written as 0.
    int operation() const;
    void setOperation(int op);

    char* data() {
        return _bytes + kMsgHeaderSize;
    }
    const char* data() const {
        return _bytes + kMsgHeaderSize;
    }
    // Body length by the header's length field.
    int dataLen() const {
        return len() - kMsgHeaderSize;
    }

private:
    int readInt(int offset) const;
    void writeInt(int offset, int value);

    char _bytes[kMsgHeaderSize];
};

// The in-memory form of one frame: a single buffer, or consecutive parts of
// one frame with the header in the first. When it owns them it frees them
// with the C allocator on reset and destruction.
class Message {
public:
    Message() = default;
    // Adopts a received frame of frame->len() bytes (at least 16).
    Message(void* frame, bool freeIt) {
        setData(static_cast<MsgData*>(frame), freeIt);
    }
    ~Message() {
        reset();
    }
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    Message(Message&& other) noexcept;
    Message& operator=(Message&& other) noexcept;

    bool empty() const {
        return !_buf && _data.empty();
    }
    // The header of the first buffer; internal assertion "!empty()".
    MsgData* header() const;
    int operation() const {
        return header()->operation();
    }
    int size() const {
        return header()->len();
    }

    // Requires an empty message (internal assertion "empty()"): one heap
    // block of length + 16 bytes, the body copied after a header with the
    // length and the operation set; the ids are left for the sender.
    void setData(int operation, const char* body, std::size_t length);
    // Requires an empty message: adopts a whole frame (allocated with the C
    // allocator when freeIt).
    void setData(MsgData* frame, bool freeIt);
    // Adds one piece of the multi-part form.
    void appendData(char* piece, int length);

    // Frees what it owns; afterwards empty and owning nothing.
    void reset();

    // "op: " + the operation's name (its code in decimal when it has none)
    // + " len: " + the total length (header
    // included, over every part). Requests of the operations 2000..2099 add
    // " ns: " + the namespace, then for an update " flags: ", " query: " and
    // " update: " with their values, for an insert the first document's
    // text, for a delete " flags: " and " query: ", for any other of them
    // " CANNOT HANDLE YET". Their body is read through a DbMessage: message
    // assertion 13273 for a multi-part message, and the reader's
    // assertions for a body that does not hold its fields.
    std::string toString() const;

    // The single buffer (null in the multi-part form).
    char* singleData() const {
        return reinterpret_cast<char*>(_buf);
    }
    // The parts of the multi-part form, in order (empty for a single buffer).
    const std::vector<std::pair<char*, int>>& pieces() const {
        return _data;
    }

private:
    MsgData* _buf = nullptr;
    std::vector<std::pair<char*, int>> _data;
    bool _freeIt = false;
};

// Reads the fields of a received request body in order, after the first
// int32 (the reserved word or flags) and the namespace. Every reader
// refuses a field that runs past the frame (user assertion 18633 "not
// enough data in message"); a namespace without its terminating zero is
// user assertion 18634 "invalid ns in message". The message must outlive
// the reader and the documents it returns.
class DbMessage {
public:
    // Requires a frame of at least the header (Message::size() >= 16,
    // as the receiving port guarantees).
    explicit DbMessage(const Message& message);

    int reservedField() const {
        return _reserved;
    }
    const char* getns() const {
        return _ns;
    }
    int operation() const {
        return _message.operation();
    }

    bool moreJSObjs() const {
        return _nextjsobj < _theEnd;
    }
    // The next document, whose size and contents are checked: message
    // assertion 13066 "Message contains no documents" when nothing follows
    // the namespace and nothing was read after it; user assertions 10304
    // "Client Error: Remaining data too small for BSON object", 10305
    // "Client Error: Invalid object size", 10306 "Client Error: Next object
    // larger than space left in message", 10307 "Client Error: bad object in
    // message: " + the reason.
    BSONObj nextJsObj();

    int pullInt();
    long long pullInt64();

private:
    template <typename T>
    T pull();

    const Message& _message;
    const char* _nextjsobj = nullptr;
    const char* _theEnd = nullptr;
    const char* _ns = "";
    // The first byte after the namespace's zero.
    const char* _afterNamespace = nullptr;
    int _reserved = 0;
};

// The body of a query message as the request path reads it. A negative
// ntoreturn asks for a single batch; fields (the projection) is empty when
// the frame holds none. Built from a DbMessage over the message, whose
// documents it points into, or filled in field by field.
struct QueryMessage {
    QueryMessage() = default;
    // The query body's fields in order: options, namespace, skip, number to
    // return, query document, optional field selector.
    explicit QueryMessage(DbMessage& d);

    std::string ns;
    int ntoskip = 0;
    int ntoreturn = 0;
    int queryOptions = 0;
    BSONObj query;
    BSONObj fields;
};

// Writes a query body (the field selector only when fieldsToReturn is
// given) into out, which must be empty, as operation 2004.
void assembleQueryRequest(const std::string& ns, const BSONObj& query, int nToReturn, int nToSkip,
                          const BSONObj* fieldsToReturn, int queryOptions, Message& out);

// Write the bodies of the other requests into out, which must be empty. The
// options are the client's option word: bit 0 continue-on-error, upsert or
// just-one, bit 1 multi, bit 31 a write from the writeback mechanism, which
// an insert writes as 2 in its flags, an update as 2 in its reserved word and
// a delete as bit 31 of its reserved word.
void assembleInsertRequest(const std::string& ns, const std::vector<BSONObj>& documents, int options,
                           Message& out);
void assembleUpdateRequest(const std::string& ns, const BSONObj& selector, const BSONObj& update, int options,
                           Message& out);
void assembleDeleteRequest(const std::string& ns, const BSONObj& selector, int options, Message& out);
void assembleGetMoreRequest(const std::string& ns, int queryOptions, int nToReturn, long long cursorId,
                            Message& out);
void assembleKillCursorsRequest(const std::vector<long long>& cursorIds, Message& out);

// Writes a reply (operation 1) holding the one document, with the result
// flags, cursor id 0 and starting position 0, into out, which must be empty
// (internal assertion "empty()"); out owns the frame.
void makeQueryReply(int resultFlags, Message& out, const BSONObj& document);

// The fields of a reply frame after its header, read and written in place
// in a frame of at least kReplyPrefixSize bytes.
class QueryResult {
public:
    explicit QueryResult(char* frame) : _frame(frame) {}

    MsgData& header() const {
        return *reinterpret_cast<MsgData*>(_frame);
    }
    int resultFlags() const;
    void setResultFlags(int flags);
    long long cursorId() const;
    void setCursorId(long long id);
    int startingFrom() const;
    void setStartingFrom(int from);
    int nReturned() const;
    void setNReturned(int n);
    // The returned documents, back to back.
    const char* data() const {
        return _frame + kReplyPrefixSize;
    }

private:
    char* _frame;
};

}  // namespace telvo
