// Fuzz target: untrusted bytes as one oplog entry applied to the local data,
// as a replica applies what a peer sent. The first byte picks the applier's
// flags (bit 0: from replication, bit 1: every update an upsert, bit 2: the
// road of the secondary's applier); the rest must be one valid document, the
// entry. It is applied under the global write lock in a context on its
// namespace (a scratch collection when the entry names none that is valid),
// over a scratch data directory that holds one collection with a few
// documents and an index. On the applier's road the entry is taken from a
// one-entry buffer into a batch, given a writer, prefetched in every index
// prefetch mode and applied as a writer applies it, always as from
// replication. An entry is either
// applied or refused with a database exception; any other exception, a
// crash, an over-read or undefined behaviour is a finding. Commands run only
// when they are among the data commands a replica replays, so that an entry
// cannot end the process through a shutdown, and background index builds
// not at all. The databases are closed and
// the directory emptied after every input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "telvo/bson/bson_validate.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/bson/json.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/namespace_string.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/db/prefetch/prefetch.h"
#include "telvo/db/repl/oplog/bgsync_interface.h"
#include "telvo/db/repl/oplog/oplog.h"
#include "telvo/db/repl/oplog/rs_sync.h"
#include "telvo/db/repl/replset/rs.h"
#include "telvo/db/repl/replset/rs_view.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/foundation/assert_util.h"

namespace {

using namespace telvo;

const fuzz::ScratchDir* scratch = nullptr;

// The commands a replica replays that stay within the data directory.
bool isDataCommand(const BSONObj& entry) {
    const BSONElement o = entry.getField("o");
    if (o.type() != Object)
        return true;  // no command to run
    const StringData name = o.embeddedObject().firstElement().fieldNameSlice();
    for (const char* allowed : {"create", "drop", "dropDatabase", "renameCollection", "dropIndexes", "deleteIndexes",
                                "collMod", "convertToCapped", "emptycapped"}) {
        if (name == allowed)
            return true;
    }
    return false;
}

// An entry whose last "op" begins with 'c', a command to the applier, is
// held to the data commands; an index build in the background is left out,
// since its thread would outlive the input.
bool mayApply(const BSONObj& entry) {
    for (BSONObjIterator it(entry); it.hasMore();) {
        const BSONElement e = it.next();
        if (e.fieldNameSlice() == "o" && e.type() == Object && e.embeddedObject().getField("background").trueValue())
            return false;
    }
    std::string op;
    for (BSONObjIterator it(entry); it.hasMore();) {
        const BSONElement e = it.next();
        if (e.fieldNameSlice() == "op")
            op = e.type() == String ? e.str() : std::string();
    }
    return op.empty() || op[0] != 'c' || isDataCommand(entry);
}

// A buffer that holds the one entry until it is consumed.
class OneEntryBuffer final : public replset::BackgroundSyncInterface {
public:
    explicit OneEntryBuffer(const BSONObj& entry) : _entry(entry) {}
    bool peek(BSONObj* op) override {
        if (_consumed)
            return false;
        *op = _entry;
        return true;
    }
    void consume() override {
        _consumed = true;
    }
    const Member* getSyncTarget() override {
        return nullptr;
    }
    void waitForMore() override {}

private:
    const BSONObj _entry;
    bool _consumed = false;
};

// The secondary applier's steps that read the entry: pulling it into a
// batch, choosing its writer, prefetching and applying it.
void applyAsTheApplier(const BSONObj& entry, bool convertUpdateToUpsert) {
    OneEntryBuffer buffer(entry);
    replset::SyncTail tail(&buffer);
    replset::SyncTail::OpBatch batch;
    tail.pullNextOp(batch);
    if (batch.empty())
        return;
    std::vector<std::vector<replset::WriterEntry>> writers(replset::SyncTail::kWriterThreads);
    replset::SyncTail::partitionBatch(batch.ops(), batch.fields(), writers);
    const replset::WriterEntry* dealt = nullptr;
    for (const std::vector<replset::WriterEntry>& writer : writers) {
        if (!writer.empty())
            dealt = &writer.front();
    }

    static ReplSet* const prefetchModes = new ReplSet;
    const BSONElement ns = entry.getField("ns");
    if (ns.type() == String && NamespaceString(ns.str()).isValidNamespace()) {
        struct Installed {
            Installed() {
                theReplSet = prefetchModes;
            }
            ~Installed() {
                theReplSet = nullptr;
            }
        } installed;
        for (const int mode : {kPrefetchNone, kPrefetchIdOnly, kPrefetchAll}) {
            prefetchModes->setIndexPrefetchConfig(mode);
            Client::ReadContext ctx(ns.str());
            prefetchForOplogEntry(entry);
        }
    }
    // As a writer applies it, from the batch's reading of it.
    (void)tail.applyEntry(entry, dealt ? dealt->read : nullptr, convertUpdateToUpsert);
}

void fillScratchDatabase() {
    DBDirectClient client(DirectPrivilege::kInternal);
    client.insert("fuzz.c", fromjson("{_id: 1, a: 1, k: 'x'}"));
    client.insert("fuzz.c", fromjson("{_id: 2, a: [1, 2], k: 'y'}"));
    client.insert("fuzz.c", fromjson("{_id: 3, b: {c: 1}}"));
    client.ensureIndex("fuzz.c", fromjson("{a: 1}"));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::initLibrary();
    scratch = new fuzz::ScratchDir("oplog-apply");
    storageGlobalParams.dbpath = scratch->path().string();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const std::uint8_t flags = data[0];
    const std::unique_ptr<char[]> bytes = fuzz::validDocument(data + 1, size - 1);
    if (!bytes)
        return 0;
    const BSONObj entry(bytes.get());
    if (!mayApply(entry))
        return 0;

    try {
        fillScratchDatabase();
        if (flags & 4) {
            applyAsTheApplier(entry, (flags & 2) != 0);
        } else {
            Lock::GlobalWrite lock;
            const BSONElement ns = entry.getField("ns");
            const bool named = ns.type() == String && NamespaceString(ns.str()).isValidNamespace();
            Client::Context ctx(named ? ns.str() : std::string("fuzz.c"));
            (void)applyOperation(entry, (flags & 1) != 0, (flags & 2) != 0);
        }
    } catch (const DBException&) {
        // A refused entry.
    } catch (const std::exception& e) {
        std::fprintf(stderr, "applyOperation threw %s\n", e.what());
        std::abort();
    }
    fuzz::closeDatabases(scratch->path().string());
    scratch->clear();
    return 0;
}
