/*
 * Builds, holds and takes apart the binary messages exchanged between client and server. The
 * assemble functions and makeQueryReply write a body into a BufBuilder and end in
 * Message::setData, which copies it behind a header into a frame the Message owns. On the
 * receiving side DbMessage walks a body with a cursor, reading the reserved int, the namespace,
 * then numbers and documents, and checks the space left before each read. Fields carry no tags, so
 * writer and reader must agree on order and width.
 */
#include "telvo/util/net/message.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "telvo/bson/bson_validate.h"
#include "telvo/bson/util/builder.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// Frames are little-endian, as is every machine the system runs on; the
// copies keep the reads free of alignment assumptions.
template <typename T>
T readLE(const char* at) {
    T value;
    std::memcpy(&value, at, sizeof(T));
    return value;
}

template <typename T>
void writeLE(char* at, T value) {
    std::memcpy(at, &value, sizeof(T));
}

constexpr int kInitialBodyCapacity = 512;

std::atomic<int> nextRequestId{0};

}  // namespace

// Returns the value before the increment, so the first id is 0. The counter is atomic: threads may
// call this together, and it wraps on overflow instead of being undefined.
int nextMessageId() {
    return nextRequestId.fetch_add(1);
}

namespace {

// The printed name of an operation code; null for a code without one.
const char* knownOpName(int op) {
    switch (op) {
        case 0:
            return "none";
        case opReply:
            return "reply";
        case dbMsg:
            return "msg";
        case dbUpdate:
            return "update";
        case dbInsert:
            return "insert";
        case dbQuery:
            return "query";
        case dbGetMore:
            return "getmore";
        case dbDelete:
            return "remove";
        case dbKillCursors:
            return "killcursors";
        default:
            return nullptr;
    }
}

}  // namespace

// For callers that need a known operation: a code without a name raises error 16141. opNameOrCode
// is the variant that falls back to the number.
std::string opToString(int op) {
    const char* name = knownOpName(op);
    if (!name)
        massertFailed(16141, "cannot translate opcode " + std::to_string(op));
    return name;
}

std::string opNameOrCode(int op) {
    const char* name = knownOpName(op);
    return name ? std::string(name) : std::to_string(op);
}

// ---- MsgData

int MsgData::readInt(int offset) const {
    return readLE<int>(_bytes + offset);
}

void MsgData::writeInt(int offset, int value) {
    writeLE<int>(_bytes + offset, value);
}

// Reads two of the four bytes, as a signed short: a code of 40000 would come back as -25536.
int MsgData::operation() const {
    return readLE<short>(_bytes + 12);
}

// The field is four bytes wide but the code fills two, so the upper two are cleared. For example
// 2004 is stored as D4 07 00 00.
void MsgData::setOperation(int op) {
    writeLE<short>(_bytes + 12, static_cast<short>(op));
    _bytes[14] = 0;
    _bytes[15] = 0;
}

// ---- Message

Message::Message(Message&& other) noexcept
    : _buf(std::exchange(other._buf, nullptr)),
      _data(std::move(other._data)),
      _freeIt(std::exchange(other._freeIt, false)) {
    // A moved-from vector has an unspecified content; clearing it makes the source an empty
    // message that can be filled again.
    other._data.clear();
}

Message& Message::operator=(Message&& other) noexcept {
    // Without this test a self-move would free the buffer in reset and lose the message.
    if (this != &other) {
        reset();
        _buf = std::exchange(other._buf, nullptr);
        _data = std::move(other._data);
        other._data.clear();
        _freeIt = std::exchange(other._freeIt, false);
    }
    return *this;
}

// For a message made of pieces, the first piece must begin with the header.
MsgData* Message::header() const {
    verify(!empty());
    return _buf ? _buf : reinterpret_cast<MsgData*>(_data.front().first);
}

// The Message must be empty; one that is reused needs reset first. The body is copied, so the
// caller keeps its buffer. A 6-byte body behind the 16-byte header gives a length field of 22.
void Message::setData(int operation, const char* body, std::size_t length) {
    verify(empty());
    const std::size_t frameLength = length + kMsgHeaderSize;
    char* frame = static_cast<char*>(std::malloc(frameLength));
    massert(10000, "out of memory BufBuilder", frame != nullptr);
    if (length)
        std::memcpy(frame + kMsgHeaderSize, body, length);
    MsgData* header = reinterpret_cast<MsgData*>(frame);
    header->setLen(static_cast<int>(frameLength));
    header->setOperation(operation);
    _buf = header;
    _freeIt = true;
}

// With freeIt true the frame must come from malloc, since reset releases it with free. With false
// the caller keeps ownership and must keep the frame alive while the message uses it.
void Message::setData(MsgData* frame, bool freeIt) {
    verify(empty());
    _buf = frame;
    _freeIt = freeIt;
}

// Pieces cannot be mixed with a single buffer. The pointer is stored without a copy and _freeIt is
// not set, so adding a piece does not hand its memory to the message.
void Message::appendData(char* piece, int length) {
    verify(!_buf);
    _data.emplace_back(piece, length);
}

void Message::reset() {
    if (_freeIt) {
        std::free(_buf);
        for (const auto& piece : _data)
            std::free(piece.first);
    }
    _buf = nullptr;
    _data.clear();
    _freeIt = false;
}

std::string Message::toString() const {
    long long length = 0;
    if (_buf) {
        length = _buf->len();
    } else {
        for (const auto& piece : _data)
            length += piece.second;
    }
    const int op = operation();
    // A log line describes whatever arrived: a code without a name is shown
    // by its number.
    std::string text = "op: " + opNameOrCode(op) + " len: " + std::to_string(length);
    // Codes outside this range return here, before the body is parsed as one that starts with a
    // reserved int and a namespace.
    if (op < 2000 || op > 2099)
        return text;
    massert(13273, "single data buffer expected", _buf != nullptr);
    DbMessage d(*this);
    text += " ns: ";
    text += d.getns();
    if (op == dbUpdate) {
        // The reads go into locals in body order. Each moves the cursor, and the operands of +
        // have no fixed order of evaluation, so reading inside the expression could swap query and
        // update.
        const int flags = d.pullInt();
        const BSONObj query = d.nextJsObj();
        const BSONObj update = d.nextJsObj();
        text += " flags: " + std::to_string(flags) + " query: " + query.toString() + " update: " + update.toString();
    } else if (op == dbInsert) {
        // Shows the first document, even when the insert carries several.
        text += d.nextJsObj().toString();
    } else if (op == dbDelete) {
        const int flags = d.pullInt();
        text += " flags: " + std::to_string(flags) + " query: " + d.nextJsObj().toString();
    } else {
        text += " CANNOT HANDLE YET";
    }
    return text;
}

// ---- DbMessage

DbMessage::DbMessage(const Message& message) : _message(message) {
    const MsgData* header = message.header();
    const char* body = header->data();
    // A length field too small for the header gives a negative data length; taking 0 instead keeps
    // the end from lying before the body, and the first pull then fails with 18633.
    _theEnd = body + std::max(header->dataLen(), 0);
    _nextjsobj = body;
    _reserved = pull<int>();
    // The search stops at the end of the message, so a namespace without its NUL is an error and
    // not a read past the buffer.
    const char* nsEnd =
        static_cast<const char*>(std::memchr(_nextjsobj, '\0', static_cast<std::size_t>(_theEnd - _nextjsobj)));
    uassert(18634, "invalid ns in message", nsEnd != nullptr);
    _ns = _nextjsobj;
    _nextjsobj = nsEnd + 1;
    // Marks where the part after the namespace starts. With namespace "a.b" that is body offset 8:
    // 4 reserved bytes, 3 characters and the NUL. nextJsObj uses it to recognise a message without
    // documents.
    _afterNamespace = _nextjsobj;
}

template <typename T>
T DbMessage::pull() {
    // The size is cast to a signed type so that the comparison with the pointer difference stays
    // signed. A failed check leaves the cursor where it was.
    uassert(18633, "not enough data in message", _theEnd - _nextjsobj >= static_cast<std::ptrdiff_t>(sizeof(T)));
    const T value = readLE<T>(_nextjsobj);
    _nextjsobj += sizeof(T);
    return value;
}

int DbMessage::pullInt() {
    return pull<int>();
}

long long DbMessage::pullInt64() {
    return pull<long long>();
}

BSONObj DbMessage::nextJsObj() {
    const std::ptrdiff_t remaining = _theEnd - _nextjsobj;
    massert(13066, "Message contains no documents", _nextjsobj != _afterNamespace || remaining > 0);
    // Five bytes is the smallest BSON document, a 4-byte size and a terminator, so this check also
    // covers the size read below.
    uassert(10304, "Client Error: Remaining data too small for BSON object", remaining >= 5);
    const int size = readLE<int>(_nextjsobj);
    uassert(10305, "Client Error: Invalid object size", size >= 5 && size <= BSONObjMaxInternalSize);
    // Must precede validation, which is given this size as its bound: a document claiming 30 bytes
    // with 20 left stops here.
    uassert(10306, "Client Error: Next object larger than space left in message", size <= remaining);
    const Status valid = validateBSON(_nextjsobj, static_cast<std::uint64_t>(size));
    uassert(10307, "Client Error: bad object in message: " + valid.reason(), valid.isOK());
    BSONObj obj(_nextjsobj);
    // The cursor moves past the document after the checks have passed, so a rejected one is not
    // skipped.
    _nextjsobj += size;
    return obj;
}

// ---- QueryMessage

QueryMessage::QueryMessage(DbMessage& d) : ns(d.getns()), queryOptions(d.reservedField()) {
    // Skip comes before return count, the order assembleQueryRequest writes. The field selection
    // is optional, and its presence shows just by bytes remaining after the query.
    ntoskip = d.pullInt();
    ntoreturn = d.pullInt();
    query = d.nextJsObj();
    if (d.moreJSObjs())
        fields = d.nextJsObj();
}

void assembleQueryRequest(const std::string& ns, const BSONObj& query, int nToReturn, int nToSkip,
                          const BSONObj* fieldsToReturn, int queryOptions, Message& out) {
    BufBuilder b(kInitialBodyCapacity);
    b.putNumber(queryOptions);
    b.putString(ns);
    b.putNumber(nToSkip);
    b.putNumber(nToReturn);
    verify(query.objsize());
    b.appendBuf(query.bytes(), query.objsize());
    if (fieldsToReturn) {
        verify(fieldsToReturn->objsize());
        b.appendBuf(fieldsToReturn->bytes(), fieldsToReturn->objsize());
    }
    out.setData(dbQuery, b.buf(), b.length());
}

namespace {

constexpr int kWritebackOption = static_cast<int>(0x80000000u);

void appendDocument(BufBuilder& b, const BSONObj& obj) {
    b.appendBuf(obj.bytes(), obj.objsize());
}

}  // namespace

void assembleInsertRequest(const std::string& ns, const std::vector<BSONObj>& documents, int options,
                           Message& out) {
    BufBuilder b(kInitialBodyCapacity);
    // The reserved int has flags of its own: bit 0 to continue on error, bit 1 for the top bit of
    // options. Both together give 3; other option bits are not sent.
    b.putNumber(((options & InsertOption_ContinueOnError) ? 1 : 0) | ((options & kWritebackOption) ? 2 : 0));
    b.putString(ns);
    for (const BSONObj& doc : documents)
        appendDocument(b, doc);
    out.setData(dbInsert, b.buf(), b.length());
}

void assembleUpdateRequest(const std::string& ns, const BSONObj& selector, const BSONObj& update, int options,
                           Message& out) {
    BufBuilder b(kInitialBodyCapacity);
    b.putNumber((options & kWritebackOption) ? 2 : 0);
    b.putString(ns);
    // The top bit has already travelled as 2 in the reserved int, so it is masked out here:
    // options 0x80000001 sends 2 there and 1 here.
    b.putNumber(options & ~kWritebackOption);
    appendDocument(b, selector);
    appendDocument(b, update);
    out.setData(dbUpdate, b.buf(), b.length());
}

void assembleDeleteRequest(const std::string& ns, const BSONObj& selector, int options, Message& out) {
    BufBuilder b(kInitialBodyCapacity);
    b.putNumber(options & kWritebackOption);
    b.putString(ns);
    b.putNumber(options & ~kWritebackOption);
    appendDocument(b, selector);
    out.setData(dbDelete, b.buf(), b.length());
}

void assembleGetMoreRequest(const std::string& ns, int queryOptions, int nToReturn, long long cursorId,
                            Message& out) {
    BufBuilder b(kInitialBodyCapacity);
    b.putNumber(queryOptions);
    b.putString(ns);
    b.putNumber(nToReturn);
    b.putNumber(cursorId);
    out.setData(dbGetMore, b.buf(), b.length());
}

// This body has no namespace: a zero, the number of ids, then eight bytes for each id.
void assembleKillCursorsRequest(const std::vector<long long>& cursorIds, Message& out) {
    BufBuilder b(kInitialBodyCapacity);
    b.putNumber(0);
    b.putNumber(static_cast<int>(cursorIds.size()));
    for (long long id : cursorIds)
        b.putNumber(id);
    out.setData(dbKillCursors, b.buf(), b.length());
}

void makeQueryReply(int resultFlags, Message& out, const BSONObj& document) {
    BufBuilder b(kInitialBodyCapacity);
    b.putNumber(resultFlags);
    // The cast sets the width: the cursor id takes eight bytes, and a plain 0 would move the later
    // fields four bytes forward.
    b.putNumber(static_cast<long long>(0));
    b.putNumber(0);
    b.putNumber(1);
    b.appendBuf(document.bytes(), document.objsize());
    out.setData(opReply, b.buf(), b.length());
}

// ---- QueryResult

int QueryResult::resultFlags() const {
    return readLE<int>(_frame + 16);
}
void QueryResult::setResultFlags(int flags) {
    writeLE<int>(_frame + 16, flags);
}
long long QueryResult::cursorId() const {
    return readLE<long long>(_frame + 20);
}
void QueryResult::setCursorId(long long id) {
    writeLE<long long>(_frame + 20, id);
}
int QueryResult::startingFrom() const {
    return readLE<int>(_frame + 28);
}
void QueryResult::setStartingFrom(int from) {
    writeLE<int>(_frame + 28, from);
}
int QueryResult::nReturned() const {
    return readLE<int>(_frame + 32);
}
void QueryResult::setNReturned(int n) {
    writeLE<int>(_frame + 32, n);
}

}  // namespace telvo
