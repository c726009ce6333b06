#include "telvo/db/repl/oplog/oplog.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/query.h"
#include "telvo/db/auth/authorization_manager.h"
#include "telvo/db/auth/authorization_manager_global.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/create_collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_builder.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/write_listeners.h"
#include "telvo/db/credential_namespace.h"
#include "telvo/db/namespace_string.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/operation/op_counters.h"
#include "telvo/db/operation/op_debug.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/db/ops/dbhelpers.h"
#include "telvo/db/ops/delete.h"
#include "telvo/db/ops/instance.h"
#include "telvo/db/ops/update.h"
#include "telvo/db/ops/update_lifecycle.h"
#include "telvo/db/prefetch/prefetch.h"
#include "telvo/db/query/canonical_query.h"
#include "telvo/db/repl/repl_settings.h"
#include "telvo/db/repl/replset/rs_view.h"
#include "telvo/db/repl/write_concern.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/recent_names.h"
#include "telvo/foundation/timer.h"
#include "telvo/logger/log.h"
#include "telvo/util/fail_point_registry.h"
#include "telvo/util/file.h"
#include "telvo/util/mmap.h"

namespace telvo {

// While active, each writer fails every entry it would write, as a failed
// insert into the oplog fails it (17322).
TELVO_FAIL_POINT_DEFINE(oplogWriterRefusesEntries);

namespace {

constexpr const char* kMasterSlaveOplog = "local.oplog.$main";
constexpr int kEntryBufferSize = 8192;
constexpr long long kMegabyte = 1024 * 1024;

std::atomic<OplogWriter> activeWriter{&logOpMasterSlave};

// The oplog names as the writers' contexts take them, made once rather than
// for every entry.
const std::string& rsOplogName() {
    static const std::string* const name = new std::string(kRsOplogNs);
    return *name;
}
const std::string& masterSlaveOplogName() {
    static const std::string* const name = new std::string(kMasterSlaveOplog);
    return *name;
}

// The cached "local" database and oplog collections. Read and set under the
// "local" database's write lock, cleared under the global write lock.
Database* localDB = nullptr;
Collection* localOplogMainCollection = nullptr;
Collection* localOplogRSCollection = nullptr;

// Every entry asks: the first byte settles it for nearly every namespace
// without a call of the library's comparison.
bool isLocalNamespace(const char* ns) {
    return ns[0] == 'l' && std::strncmp(ns, "local.", 6) == 0;
}

// A writer's buffer for its entries' headers, guarded, as the writer is, by
// the "local" write lock. It remembers when it holds the header of an entry
// without the optional fields, which the next entry of the same operation on
// the same namespace, nearly every one of a run of writes to a collection,
// repeats but for its time and hash.
struct EntryBuffer {
    enum class Held { kOther, kPlain, kPlainWithHash };

    BufBuilder bytes{kEntryBufferSize};
    Held held = Held::kOther;
};

// Whether op is the held op, heldBytes long with its end: an op of one
// letter, every write's, is compared in place, each byte read only after
// the ones before it matched, as strcmp reads them.
bool sameOp(const char* op, const char* held, int heldBytes) {
    if (heldBytes == 2)
        return op[0] == held[0] && op[0] != 0 && op[1] == 0;
    return std::strcmp(op, held) == 0;
}

// The layout of a header without "o2", "b" and "fromMigrate". A field: its
// type byte, its name and the name's end.
constexpr std::size_t kTsField = 1 + 3 + sizeof(unsigned long long);
constexpr std::size_t kHashAndVersionFields = (1 + 2 + sizeof(long long)) + (1 + 2 + sizeof(int));
constexpr std::size_t kStringFieldFrame = 1 + 3 + sizeof(int);
constexpr std::size_t kTsValueAt = sizeof(int) + 1 + 3;
constexpr std::size_t kHashValueAt = sizeof(int) + kTsField + 1 + 2;

// The header of an entry without the optional fields written afresh into
// buffer, its bytes in one piece rather than field by field: the time, the
// hash and version when h is given, "op" and "ns". Kept out of line, so
// that the road of a header the buffer holds stays short.
[[gnu::noinline]] BSONObj writeHeaderWithoutOptions(EntryBuffer& buffer,
                                                    const OpTime& t,
                                                    const long long* h,
                                                    const char* op,
                                                    const char* ns) {
    const EntryBuffer::Held form = h ? EntryBuffer::Held::kPlainWithHash : EntryBuffer::Held::kPlain;
    const std::size_t opBytes = std::strlen(op) + 1;
    const std::size_t nsBytes = std::strlen(ns) + 1;
    const std::size_t size = sizeof(int) + kTsField + (h ? kHashAndVersionFields : 0) + kStringFieldFrame +
                             opBytes + kStringFieldFrame + nsBytes + 1;

    buffer.held = EntryBuffer::Held::kOther;
    buffer.bytes.reset();
    char* p = buffer.bytes.grow(static_cast<int>(size));
    const auto put = [&p](const void* bytes, std::size_t n) {
        std::memcpy(p, bytes, n);
        p += n;
    };
    const auto putNumber = [&put](auto value) { put(&value, sizeof(value)); };
    const auto putString = [&put, &putNumber](const char* name, const char* value, std::size_t valueBytes) {
        putNumber(static_cast<char>(String));
        put(name, 3);
        putNumber(static_cast<int>(valueBytes));
        put(value, valueBytes);
    };
    putNumber(static_cast<int>(size));
    putNumber(static_cast<char>(Timestamp));
    put("ts", 3);
    putNumber(static_cast<unsigned long long>(t.asULL()));
    if (h) {
        putNumber(static_cast<char>(NumberLong));
        put("h", 2);
        putNumber(static_cast<long long>(*h));
        putNumber(static_cast<char>(NumberInt));
        put("v", 2);
        putNumber(static_cast<int>(2));
    }
    putString("op", op, opBytes);
    putString("ns", ns, nsBytes);
    putNumber(static_cast<char>(EOO));
    verify(static_cast<std::size_t>(p - buffer.bytes.buf()) == size);
    buffer.held = form;
    return BSONObj(buffer.bytes.buf());
}

// The header of an entry without "o2", "b" and "fromMigrate" (every
// insert's). When buffer holds such a header of op and ns, only the time
// and hash are written; else it is written afresh. The result views buffer.
// Out of line, so that the writers' roads set up only the call; one body
// for each writer, withHash telling whether h is given, so that the held
// header's offsets are constants.
template <bool withHash>
[[gnu::noinline]] BSONObj buildHeaderWithoutOptions(EntryBuffer& buffer, const OpTime& t, const long long* h,
                                                    const char* op, const char* ns) {
    const EntryBuffer::Held form = withHash ? EntryBuffer::Held::kPlainWithHash : EntryBuffer::Held::kPlain;
    const std::size_t opValueAt = sizeof(int) + kTsField + (withHash ? kHashAndVersionFields : 0) + kStringFieldFrame;
    if (buffer.held == form) [[likely]] {
        char* const held = buffer.bytes.buf();
        int heldOpBytes = 0;
        std::memcpy(&heldOpBytes, held + opValueAt - sizeof(int), sizeof(int));
        if (sameOp(op, held + opValueAt, heldOpBytes) &&
            std::strcmp(ns, held + opValueAt + heldOpBytes + kStringFieldFrame) == 0) [[likely]] {
            const unsigned long long ts = t.asULL();
            std::memcpy(held + kTsValueAt, &ts, sizeof(ts));
            if constexpr (withHash)
                std::memcpy(held + kHashValueAt, h, sizeof(*h));
            return BSONObj(held);
        }
    }
    return writeHeaderWithoutOptions(buffer, t, withHash ? h : nullptr, op, ns);
}

// The optional fields of an entry: "o2", "b" and "fromMigrate".
struct EntryOptions {
    const BSONObj* o2;
    const bool* b;
    bool fromMigrate;
};

// Every field of an entry but "o", with any of the optional fields, built
// in buffer. Kept out of line, as buildHeader's road of the entries without
// them is the short one.
[[gnu::noinline]] BSONObj buildHeaderWithOptions(
    EntryBuffer& buffer, const OpTime& t, const long long* h, const char* op, const char* ns, const EntryOptions& with) {
    buffer.held = EntryBuffer::Held::kOther;
    buffer.bytes.reset();
    BSONObjBuilder header(buffer.bytes);
    header.appendTimestamp("ts", t.asULL());
    if (h) {
        header.append("h", *h);
        header.append("v", 2);
    }
    header.append("op", op);
    header.append("ns", ns);
    if (with.fromMigrate)
        header.appendBool("fromMigrate", true);
    if (with.b)
        header.appendBool("b", *with.b);
    if (with.o2)
        header.append("o2", *with.o2);
    return header.done();
}

// Every field of an entry but "o", built in buffer, which it reuses; h is
// null for a master/slave entry. The result views buffer. An entry without
// the optional fields is written by buildHeaderWithoutOptions, the same
// bytes.
BSONObj buildHeader(EntryBuffer& buffer,
                    const OpTime& t,
                    const long long* h,
                    const char* op,
                    const char* ns,
                    const BSONObj* o2,
                    const bool* b,
                    bool fromMigrate) {
    if (!o2 && !b && !fromMigrate)
        return h ? buildHeaderWithoutOptions<true>(buffer, t, h, op, ns)
                 : buildHeaderWithoutOptions<false>(buffer, t, nullptr, op, ns);
    return buildHeaderWithOptions(buffer, t, h, op, ns, {o2, b, fromMigrate});
}

// The cached collection of ns, looked up on first use; missingCode, when
// not 0, is the user error for a missing one (else an internal assertion).
// The caller holds the "local" write lock.
Collection* cachedOplog(Collection*& cached, const char* ns, int missingCode) {
    if (cached)
        return cached;
    Client::Context ctx(ns, storageGlobalParams.dbpath);
    localDB = ctx.db();
    verify(localDB);
    cached = localDB->getCollection(ns);
    if (missingCode != 0)
        uassert(missingCode, "local.oplog.rs missing. did you drop it? if so restart server", cached);
    else if (!cached)
        verifyFailed("localOplogMainCollection", TELVO_SOURCE_FILE, __LINE__);
    return cached;
}

// After an entry at t with hash h went into "local.oplog.rs": a time not
// after the replica set's position means the stream went back, and this
// member asks to sync from the primary; then the position moves to t.
// An entry later than the newest becomes the newest in the call that reads
// the newest: the reading and the setting with nothing between them.
void noteWrittenToRSOplog(OplogPosition& position, const OpTime& t, long long h) {
    const OpTime previous = position.advanceLastOpWritten(t, h);
    if (t <= previous) {
        log() << "replication oplog stream went back in time. previous timestamp: " << previous.toString()
              << " newest timestamp: " << t.toString() << ". attempting to sync directly from primary.";
        std::string errmsg;
        BSONObjBuilder reply;
        const std::shared_ptr<const ReplSetSnapshot> snapshot = replSetSnapshot();
        ReplSetServices* const services = replSetServices();
        if (snapshot && services &&
            !services->setRequestedSyncSource(snapshot->primaryHost, errmsg, reply))
            log() << "Can't sync from primary: " << errmsg;
        position.setLastOpWritten(t, h);
    }
    cc().setLastOp(t);
}

// The refusals of the writers that depend on the member's state alone.
void checkInitializedFor(const char* op, const char* ns) {
    uassert(13288, "replSet error write op to db before replSet initialized", isLocalNamespace(ns) || *op == 'n');
}
void checkPrimary(const ReplSetSnapshot& snapshot) {
    uassert(13312, "replSet error : logOp() but not primary?", snapshot.state == MemberState::kPrimary);
}

// Inserts the entry writer holds into oplog; 17322 when that fails.
void insertEntry(Collection* oplog, const OplogDocWriter& writer) {
    if (oplogWriterRefusesEntries.shouldFail())
        checkOplogInsert(Status(ErrorCode::InternalError, "fail point: oplogWriterRefusesEntries"));
    checkOplogInsert(oplog->insertDocument(&writer, false).getStatus());
}

// The oplog writer among the write listeners: while logging is on, every
// write goes to the active writer.
class OplogWriteListener final : public WriteListener {
public:
    bool readsWrite(WriteOpType op, const char* ns) const override {
        (void)op;
        (void)ns;
        return replSettings.master.load();
    }
    void onWrite(const WriteEvent& write) override {
        if (!replSettings.master.load())
            return;
        bool b = write.b.value_or(false);
        activeOplogWriter()(writeOpName(write.op), write.ns, write.obj, write.o2, write.b ? &b : nullptr,
                            write.fromMigrate);
    }
    void checkAccepts(WriteOpType op, const char* ns) const override {
        if (!replSettings.master.load())
            return;
        const OplogWriter writer = activeOplogWriter();
        if (writer == &logOpUninitialized) {
            checkInitializedFor(writeOpName(op), ns);
        } else if (writer == &logOpRS && !isLocalNamespace(ns)) {
            if (const std::shared_ptr<const ReplSetSnapshot> snapshot = replSetSnapshot())
                checkPrimary(*snapshot);
        }
    }
};

const bool oplogWriterRegistered = [] {
    addRefusingWriteListener(new OplogWriteListener);
    return true;
}();

}  // namespace

OpTime opTimeOf(const BSONElement& e) {
    if (e.type() != Date && e.type() != Timestamp)
        return OpTime();
    return OpTime(static_cast<std::uint32_t>(e.timestampMillis() / 1000), e.timestampIncrement());
}

void OplogDocWriter::write(char* buf) const {
    const std::size_t headerBytes = static_cast<std::size_t>(_header.objsize()) - 1;
    std::memcpy(buf, _header.bytes(), headerBytes);
    const std::int32_t total = static_cast<std::int32_t>(documentSize());
    std::memcpy(buf, &total, sizeof(total));
    char* p = buf + headerBytes;
    *p++ = static_cast<char>(Object);
    *p++ = 'o';
    *p++ = 0;
    std::memcpy(p, _o.bytes(), _o.objsize());
    p += _o.objsize();
    *p++ = 0;
    verify(static_cast<std::size_t>(p - buf) == documentSize());
}

std::int64_t oplogEntryHash(std::int64_t lastHash, const OpTime& t, std::uint32_t selfId) {
    const std::uint64_t hash = (static_cast<std::uint64_t>(lastHash) * 131 + t.asULL()) * 17 + selfId;
    return static_cast<std::int64_t>(hash);
}

namespace {

// A write to "local.slaves" drops the tracked slave positions, which that
// collection copies.
void forgetSlavePositionsOnWriteTo(const char* ns) {
    if (std::strncmp(ns, "local.slaves", 12) == 0)
        forgetSlavePositions();
}

}  // namespace

void logOpRS(const char* op, const char* ns, const BSONObj& obj, const BSONObj* o2, bool* b, bool fromMigrate) {
    Lock::DBWrite localLock("local");
    if (isLocalNamespace(ns)) {
        forgetSlavePositionsOnWriteTo(ns);
        return;
    }

    static EntryBuffer entryBuffer;
    const mutex::Guard timeLock(OpTime::generatorMutex());
    const OpTime t = OpTime::now(timeLock);

    const std::shared_ptr<const ReplSetSnapshot> snapshot = replSetSnapshot();
    OplogPosition* const position = replSetOplogPosition();
    long long h = 0;
    if (snapshot && position) {
        checkPrimary(*snapshot);
        h = oplogEntryHash(position->lastHash(), t, replSetServices()->selfId());
    } else {
        verify(*ns == 0);
    }

    const BSONObj header = buildHeader(entryBuffer, t, &h, op, ns, o2, b, fromMigrate);
    Collection* const oplog = cachedOplog(localOplogRSCollection, kRsOplogNs, 13347);
    // Timed on the readings of the hold of "local", which it closes within.
    Client::Context ctx(rsOplogName(), localDB, localLock);
    insertEntry(oplog, OplogDocWriter(header, obj));

    if (position)
        noteWrittenToRSOplog(*position, t, h);
}

void logOpMasterSlave(const char* op,
                      const char* ns,
                      const BSONObj& obj,
                      const BSONObj* o2,
                      bool* b,
                      bool fromMigrate) {
    Lock::DBWrite localLock("local");
    static EntryBuffer entryBuffer;
    if (isLocalNamespace(ns)) {
        forgetSlavePositionsOnWriteTo(ns);
        return;
    }

    const mutex::Guard timeLock(OpTime::generatorMutex());
    const OpTime t = OpTime::now(timeLock);

    const BSONObj header = buildHeader(entryBuffer, t, nullptr, op, ns, o2, b, fromMigrate);
    Collection* const oplog = cachedOplog(localOplogMainCollection, kMasterSlaveOplog, 0);
    // Timed on the readings of the hold of "local", which it closes within.
    Client::Context ctx(masterSlaveOplogName(), localDB, localLock);
    insertEntry(oplog, OplogDocWriter(header, obj));
    cc().setLastOp(t);
}

void logOpUninitialized(const char* op,
                        const char* ns,
                        const BSONObj& obj,
                        const BSONObj* o2,
                        bool* b,
                        bool fromMigrate) {
    (void)obj;
    (void)o2;
    (void)b;
    (void)fromMigrate;
    checkInitializedFor(op, ns);
}

OplogWriter activeOplogWriter() {
    return activeWriter.load();
}

void setOplogWriterUninitialized() {
    activeWriter.store(&logOpUninitialized);
    replSettings.master.store(true);
}

void setOplogWriterReplicaSet() {
    activeWriter.store(&logOpRS);
    replSettings.master.store(true);
}

void setOplogWriterMasterSlave() {
    activeWriter.store(&logOpMasterSlave);
}

OplogPositionFields::OplogPositionFields(const BSONObj& entry) {
    for (BSONObjIterator it(entry); it.hasMore();) {
        const BSONElement e = it.next();
        // Byte by byte: no byte past the name's zero is read.
        const char* const name = e.fieldName();
        if (name[0] == 't' && name[1] == 's' && name[2] == '\0') {
            if (ts.eoo())
                ts = e;
        } else if (name[0] == 'h' && name[1] == '\0') {
            if (h.eoo())
                h = e;
        } else {
            continue;
        }
        if (!ts.eoo() && !h.eoo())
            return;
    }
}

void logOpObjRS(const BSONObj& entry) {
    logOpObjRS(entry, OplogPositionFields(entry));
}

void logOpObjRS(const BSONObj& entry, const OplogPositionFields& position) {
    Lock::DBWrite localLock("local");
    const OpTime t = opTimeOf(position.ts);
    const long long h = position.h.numberLong();

    Collection* const oplog = cachedOplog(localOplogRSCollection, kRsOplogNs, 13389);
    {
        Client::Context ctx(rsOplogName(), localDB);
        checkOplogInsert(oplog->insertDocument(entry, false).getStatus());
    }
    if (OplogPosition* const position = replSetOplogPosition())
        noteWrittenToRSOplog(*position, t, h);
    OpTime::setLastIssued(t);
}

void logNoOpNote(const BSONObj& obj) {
    activeOplogWriter()("n", "", obj, nullptr, nullptr, false);
}

void logKeepalive() {
    activeOplogWriter()("n", "", BSONObj(), nullptr, nullptr, false);
}

void logOpInitiate(const BSONObj& obj) {
    logOpRS("n", "", obj, nullptr, nullptr, false);
}

void resetOplogCache() {
    verify(Lock::isW());
    localDB = nullptr;
    localOplogMainCollection = nullptr;
    localOplogRSCollection = nullptr;
    forgetSlavePositions();
}

void checkOplogInsert(const Status& status) {
    if (!status.isOK())
        uassertFailed(17322, "write to oplog failed: " + status.toString());
}

// ---- Creation and sizing.

double defaultOplogSize(std::int64_t freeBytes) {
    constexpr double kBaseSize = 990.0 * kMegabyte;
    constexpr double kMaxSize = 50.0 * 1024 * kMegabyte;
    const double candidate = 0.05 * static_cast<double>(freeBytes);
    if (candidate > kMaxSize)
        return kMaxSize;
    return candidate > kBaseSize ? candidate : kBaseSize;
}

namespace {

// Creates the missing oplog ns in the context's database. A creation that
// fails part way would leave an oplog smaller than asked for, which a later
// start would take as it is: the partial collection is dropped and the
// failure is user error 17390.
void createOplogCollection(Client::Context& ctx, const char* ns, double size) {
    const BSONObj options = BSONObjBuilder().append("size", size).appendBool("capped", true)
                                .appendBool("autoIndexId", false).obj();
    std::string failure;
    try {
        std::string errmsg;
        if (!createCollectionWithOptions(ns, options, errmsg, false))
            failure = errmsg;
        else if (!ctx.db()->getCollection(ns))
            failure = "the collection does not exist after its creation";
    } catch (const DBException& e) {
        failure = e.toString();
    }
    if (failure.empty())
        return;
    if (ctx.db()->getCollection(ns)) {
        const Status dropped = ctx.db()->dropCollection(ns);
        if (!dropped.isOK())
            warning() << "could not drop the partly created " << ns << ": " << dropped.toString();
    }
    const std::string message = std::string("could not create the replication oplog ") + ns + ": " + failure;
    log() << message;
    uassertFailed(17390, message);
}

}  // namespace

void createOplog() {
    Lock::GlobalWrite lock;
    const bool rs = replSettings.usingReplSets();
    const char* const ns = rs ? kRsOplogNs : kMasterSlaveOplog;
    Client::Context ctx(ns);

    if (Collection* const existing = ctx.db()->getCollection(ns)) {
        if (replSettings.oplogSize != 0) {
            const int requested = static_cast<int>(replSettings.oplogSize / kMegabyte);
            const int found = static_cast<int>(existing->storageSize() / kMegabyte);
            if (requested != found) {
                const std::string message = "cmdline oplogsize (" + std::to_string(requested) +
                                            ") different than existing (" + std::to_string(found) +
                                            ") see: http://dochub.telvo.org/core/increase-oplog";
                log() << message;
                uassertFailed(13257, message);
            }
        }
        if (!rs) {
            DBDirectClient client(DirectPrivilege::kInternal);
            const BSONObj newest = client.findOne(ns, Query().sort(BSONObjBuilder().append("$natural", -1).obj()));
            if (!newest.isEmpty())
                OpTime::setLastIssued(opTimeOf(newest.getField("ts")));
        }
        return;
    }

    const double size = replSettings.oplogSize != 0
                            ? static_cast<double>(replSettings.oplogSize)
                            : defaultOplogSize(File::freeSpace(storageGlobalParams.dbpath));
    log() << "******";
    log() << "creating replication oplog of size: " << static_cast<int>(size / kMegabyte) << "MB...";
    createOplogCollection(ctx, ns, size);
    if (!rs)
        logOp(WriteOpType::kNoOp, "", BSONObj());
    MemoryMappedFile::flushAll(true);
    log() << "******";
}

// ---- Applying entries.

OplogEntryFields::OplogEntryFields(const BSONObj& entry) {
    readWalking(entry);
}

// Each name occurs once at most when none repeats: its first element is its
// last, and each field is what the walk would leave. The texts are made in
// place on that road.
OplogEntryFields::OplogEntryFields(const BSONObj& entry, const PrefetchEntryFields& read)
    : ns(read.namesRepeat ? std::string() : stringDataOf(read.ns).toString()),
      op(read.namesRepeat ? std::string() : stringDataOf(read.op).toString()) {
    if (read.namesRepeat) {
        readWalking(entry);
        return;
    }
    if (read.o.type() == Object || read.o.type() == Array)
        o = read.o.embeddedObject();
    hasO2 = read.o2.type() == Object || read.o2.type() == Array;
    if (hasO2)
        o2 = read.o2.embeddedObject();
    firstNs = stringDataOf(read.ns);
    firstOpType = op.empty() ? 0 : op[0];
    hasB = !read.b.eoo();
    b = read.b.type() == Bool && read.b.boolean();
}

void OplogEntryFields::readWalking(const BSONObj& entry) {
    bool nsSeen = false;
    bool opSeen = false;
    const auto objectOf = [](const BSONElement& e) {
        return e.type() == Object || e.type() == Array ? e.embeddedObject() : BSONObj();
    };
    for (BSONObjIterator it(entry); it.hasMore();) {
        const BSONElement e = it.next();
        // The names are told apart byte by byte: each is one or two bytes
        // and its terminating zero, and no byte past a name's zero is read.
        // Fields of other names, most of an entry's, are passed over before
        // their values are looked at.
        const char* const name = e.fieldName();
        if (name[0] == '\0')
            continue;
        if (name[1] == '\0') {
            if (name[0] == 'o') {
                o = objectOf(e);
            } else if (name[0] == 'b') {
                hasB = true;
                b = e.type() == Bool && e.boolean();
            }
            continue;
        }
        if (name[2] != '\0')
            continue;
        if (name[0] == 'o' && name[1] == '2') {
            hasO2 = e.type() == Object || e.type() == Array;
            o2 = hasO2 ? e.embeddedObject() : BSONObj();
            continue;
        }
        const bool isNs = name[0] == 'n' && name[1] == 's';
        const bool isOp = name[0] == 'o' && name[1] == 'p';
        if (!isNs && !isOp)
            continue;
        const bool isString = e.type() == String;
        const StringData text = stringDataOf(e);
        if (isNs) {
            ns.assign(text.rawData(), text.size());
            if (!nsSeen)
                firstNs = text;
            nsSeen = true;
        } else {
            op.assign(text.rawData(), text.size());
            if (!opSeen)
                firstOpType = isString ? e.valuestr()[0] : 0;
            opSeen = true;
        }
    }
    firstNsIsLast = firstNs == StringData(ns);
}

IdQueryOf::IdQueryOf(const BSONElement& id) {
    // A document is its size word, its elements and the end marker.
    const int size = static_cast<int>(sizeof(std::int32_t)) + id.size() + 1;
    if (size > kFrameBytes) {
        _query = id.wrapInObject();
        return;
    }
    std::memcpy(_frame, &size, sizeof(std::int32_t));
    std::memcpy(_frame + sizeof(std::int32_t), id.rawdata(), static_cast<std::size_t>(id.size()));
    _frame[size - 1] = static_cast<char>(EOO);
    _query = BSONObj(_frame);
}

BSONElement idOf(const BSONObj& document) {
    if (CanonicalQuery::isIdFieldName(document.firstElement().fieldName()))
        return document.firstElement();
    return document.getField("_id");
}

bool isValidNamespaceName(const std::string& ns) {
    // A writer applies the entries of a few namespaces: the last four found
    // valid on this thread.
    static constexpr bool kValid = true;
    thread_local RecentNames<const bool, 4> recentValid;
    if (recentValid.find(ns))
        return true;
    if (!NamespaceString(ns).isValidNamespace())
        return false;
    recentValid.remember(ns, &kValid);
    return true;
}

namespace {

// The entry as log lines and error messages quote it: the documents of an
// entry on a credential namespace and the secrets of a command redacted, as
// for every other report of a write, and cut short when long, so that an
// entry as large as a document does not flood the log.
std::string entryText(const BSONObj& entry) {
    constexpr std::size_t kMaxQuoted = 512;
    const OplogEntryFields fields(entry);
    const bool command = !fields.op.empty() && fields.op[0] == 'c';
    BSONObjBuilder shown;
    for (BSONObjIterator it(entry); it.hasMore();) {
        const BSONElement e = it.next();
        const StringData name = e.fieldNameSlice();
        if ((name == "o" || name == "o2") && (e.type() == Object || e.type() == Array))
            shown.append(name, documentForNamespace(fields.ns, e.embeddedObject(), command));
        else
            shown.append(e);
    }
    std::string text = shown.obj().toString();
    if (text.size() > kMaxQuoted)
        text = text.substr(0, kMaxQuoted) + " ...";
    return text;
}

[[noreturn]] void unknownOpType(const std::string& op, const BSONObj& entry) {
    uassertFailed(14825, "error in applyOperation : unknown opType " + op.substr(0, 1) + " in entry " +
                             entryText(entry));
}

// The sampling rule of rare work: true once in period passes of counter.
// The counters are process-wide and unguarded; a lost increment only moves
// the next sample.
bool sampled(std::atomic<unsigned>& counter, unsigned period) {
    const unsigned n = counter.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n % period != 0)
        return false;
    counter.fetch_add(1, std::memory_order_relaxed);
    return true;
}

std::atomic<unsigned> insertIdIndexCheck{0};
std::atomic<unsigned> updateIdIndexCheck{0};
std::atomic<unsigned> slowInserts{0};
std::atomic<unsigned> slowInsertWarnings{0};

void ensureIdIndexSometimes(std::atomic<unsigned>& counter, Collection* collection) {
    if (sampled(counter, 128) && collection && !collection->isCapped())
        (void)collection->getIndexCatalog()->ensureHaveIdIndex();
}

UpdateResult replicatedUpdate(const std::string& ns, const BSONObj& query, const BSONObj& updates, bool upsert) {
    const NamespaceString nsString(ns);
    UpdateLifecycleImpl lifecycle(true, nsString);
    UpdateRequest request(nsString);
    request.query = query;
    request.updates = updates;
    request.upsert = upsert;
    request.fromReplication = true;
    request.lifecycle = &lifecycle;
    OpDebug debug;
    return update(request, &debug);
}

// Whether the upsert of an insert entry's document o by its _id, when it
// finds no document, would insert o byte for byte into collection: o starts
// with its only "_id", the query on it is a plain _id lookup through the _id
// index, no top-level empty timestamp asks for a fresh time, and the
// namespace is one the update path writes without further checks. Such an
// entry is inserted directly when no document holds its _id; every other one
// goes through the upsert.
bool insertableAsItStands(const OplogEntryFields& entry, const BSONObj& idQuery, Collection* collection) {
    if (!collection || !collection->getIndexCatalog()->findIdIndex())
        return false;
    if (entry.o.objsize() > BSONObjMaxInternalSize || !CanonicalQuery::isSimpleIdQuery(idQuery))
        return false;
    if (entry.ns.find('$') != std::string::npos || entry.ns.find(".system.") != std::string::npos)
        return false;
    // o holds an "_id": where no field after the first is one, the first is.
    BSONObjIterator it(entry.o);
    it.next();
    while (it.hasMore()) {
        const BSONElement e = it.next();
        if (CanonicalQuery::isIdFieldName(e.fieldName()))
            return false;
        if (e.type() == Timestamp && e.timestampMillis() == 0 && e.timestampIncrement() == 0)
            return false;
    }
    return true;
}

// Inserts an entry's document that insertableAsItStands admits when no
// document holds its _id; false, with nothing changed, when one does. The
// insert itself is the lookup: the _id index is unique, so an insert that
// succeeds found no document of that _id, and one that fails took its record
// and its keys out again (a capped collection refuses a unique conflict
// before it makes room), after which the lookup tells an existing document
// from a failure of the insert's own, which is raised as before.
bool insertIfIdIsNew(const OplogEntryFields& entry, const BSONObj& idQuery, Collection* collection) {
    const StatusWith<DiskLoc> inserted = collection->insertDocument(entry.o, true);
    if (inserted.isOK())
        return true;
    if (!Helpers::findById(collection, idQuery).isNull())
        return false;
    uassertStatusOK(inserted.getStatus());
    return true;
}

bool isIndexesNamespace(const std::string& ns) {
    const std::size_t dot = ns.find('.');
    return dot != std::string::npos && ns.compare(dot + 1, std::string::npos, "system.indexes") == 0;
}

void applyInsert(const OplogEntryFields& entry, const BSONObj& raw, Collection* collection) {
    if (isIndexesNamespace(entry.ns)) {
        // The index document's collection must lie in the entry's database,
        // whose lock the caller holds.
        const BSONElement specNs = entry.o.getField("ns");
        uassert(ErrorCode::InvalidNamespace,
                "error in applyOperation : index document without a collection of " +
                    nsToDatabaseSubstring(entry.ns).toString() + " in entry " + entryText(raw),
                specNs.type() == String && NamespaceString(specNs.str()).isValidNamespace() &&
                    nsToDatabaseSubstring(specNs.str()) == nsToDatabaseSubstring(entry.ns));
        if (entry.o.getField("background").trueValue()) {
            IndexBuilder* const builder = new IndexBuilder(entry.o);
            builder->go();
            return;
        }
        Client::Context* const ctx = cc().getContext();
        verify(ctx);
        IndexBuilder builder(entry.o);
        const Status status = builder.buildInContext(*ctx);
        if (!status.isOK())
            uassertFailed(status.code(), status.reason());
        return;
    }
    const BSONElement id = idOf(entry.o);
    if (!id.eoo()) {
        ensureIdIndexSometimes(insertIdIndexCheck, collection);
        const IdQueryOf idQuery(id);
        if (insertableAsItStands(entry, idQuery.query(), collection) &&
            insertIfIdIsNew(entry, idQuery.query(), collection))
            return;
        // An update may keep a reference to its query past the call: it
        // gets an owned one.
        replicatedUpdate(entry.ns, id.wrapInObject(), entry.o, true);
        return;
    }
    const Timer timer;
    replicatedUpdate(entry.ns, entry.o, entry.o, true);
    if (timer.millis() >= 2 && sampled(slowInserts, 128) && sampled(slowInsertWarnings, 16))
        log() << "warning, repl doing slow updates (no _id field) for " << entry.ns;
}

bool documentExists(const OplogEntryFields& entry, Collection* collection) {
    if (!collection)
        return false;
    if (collection->getIndexCatalog()->findIdIndex() && entry.o2.hasFieldNamed("_id"))
        return !Helpers::findById(collection, entry.o2).isNull();
    return !Helpers::findOneLocation(entry.ns, entry.o2, false).isNull();
}

// True when the update failed: it should have changed a document that does
// not exist.
bool applyUpdate(const OplogEntryFields& entry, const BSONObj& raw, Collection* collection, bool convertUpdateToUpsert) {
    ensureIdIndexSometimes(updateIdIndexCheck, collection);
    const bool upsert = entry.b || convertUpdateToUpsert;
    const UpdateResult result = replicatedUpdate(entry.ns, entry.o2, entry.o, upsert);
    if (result.numMatched != 0)
        return false;
    const bool modifiers = entry.o.firstElement().fieldNameSlice().startsWith("$");
    if (modifiers) {
        if (entry.o2.nFields() == 1) {
            log() << "replication failed to apply update: " << entryText(raw);
            return true;
        }
        if (!documentExists(entry, collection)) {
            log() << "replication couldn't find doc: " << entryText(raw);
            return true;
        }
        return false;
    }
    if (!upsert) {
        log() << "replication update of non-mod failed: " << entryText(raw);
        return true;
    }
    return false;
}

void applyCommand(const OplogEntryFields& entry, const BSONObj& raw) {
    BufBuilder reply(512);
    BSONObjBuilder result;
    BSONObj command = entry.o;
    uassert(17391, "error in applyOperation : command entry without a command namespace: " + entryText(raw),
            commandPath().runCommandQuery(entry.ns.c_str(), command, reply, result, true, 0));
}

}  // namespace

bool applyOperation(const BSONObj& op, bool fromRepl, bool convertUpdateToUpsert) {
    return applyOperation(op, OplogEntryFields(op), fromRepl, convertUpdateToUpsert);
}

bool applyOperation(const BSONObj& op, const OplogEntryFields& entry, bool fromRepl, bool convertUpdateToUpsert) {
    LOG(3) << "applying op: " << entryText(op);
    OpCounters& counters = fromRepl ? replOpCounters : globalOpCounters;

    Client* const c = currentClient();
    verify(c);
    if (!Lock::isWriteLocked(entry.ns))
        massertFailed(17392, "expected to be write locked for " + entry.ns);

    const char opType = entry.op.empty() ? 0 : entry.op[0];
    const bool needsCollection = opType == 'i' || opType == 'u' || entry.op == "d" || opType == 'c';
    if (needsCollection) {
        uassert(ErrorCode::InvalidNamespace, "error in applyOperation : invalid ns in entry " + entryText(op),
                isValidNamespaceName(entry.ns));
    }

    // The entry's own context, unless the caller's is on the entry's
    // namespace already: a caller may have opened its context from another
    // occurrence of "ns" than the last, which counts here. The caller's is
    // entered again, as a context of its own would enter it, so that the
    // current operation names the namespace; a second context would count
    // the entry twice in the usage statistics when both close.
    std::optional<Client::Context> ownContext;
    Collection* collection = nullptr;
    if (needsCollection) {
        Client::Context* ctx = c->getContext();
        if (ctx && ctx->db() && &ctx->path() == &storageGlobalParams.dbpath && entry.ns == ctx->ns()) {
            if (CurOp* const op = c->curop())
                op->enter(entry.ns, ctx->db()->getProfilingLevel());
        } else {
            ctx = &ownContext.emplace(entry.ns);
        }
        collection = ctx->db()->getCollection(entry.ns);
    }

    bool failedUpdate = false;
    switch (opType) {
        case 'i':
            counters.gotInsert();
            applyInsert(entry, op, collection);
            break;
        case 'u':
            counters.gotUpdate();
            failedUpdate = applyUpdate(entry, op, collection, convertUpdateToUpsert);
            break;
        case 'd':
            counters.gotDelete();
            if (entry.op == "d")
                deleteObjects(entry.ns, entry.o, entry.b, false, false);
            else if (entry.op[1] != 'b')
                unknownOpType(entry.op, op);
            break;
        case 'c':
            applyCommand(entry, op);
            break;
        case 'n':
            break;
        default:
            unknownOpType(entry.op, op);
    }

    if (AuthorizationManager* const manager = getGlobalAuthorizationManagerIfInstalled()) {
        bool b = entry.b;
        manager->logOp(entry.op.c_str(), entry.ns.c_str(), entry.o, entry.hasO2 ? &entry.o2 : nullptr,
                       entry.hasB ? &b : nullptr);
    }
    return failedUpdate;
}

}  // namespace telvo
