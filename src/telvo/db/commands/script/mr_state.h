// mr::State: the working state of one map-reduce run. It owns the run's
// pooled script scope, an in-process client for counts, drops, renames and
// commands, and the in-memory map of emitted tuples. In mixed mode every
// emit becomes a tuple {"0": key, "1": value} in that map, keys with several
// values are reduced in memory, and with collection output tuples spill to
// the incremental collection (incLong), which is read back by key for the
// final reduce into the temporary collection (tempNamespace); the result
// then moves into the output collection by the output mode. In JS mode the
// emitted values stay inside the script engine until the end; a key that is
// not a string switches the run to mixed mode once.
//
// A state is used by the command's thread alone and takes its own locks
// step by step; the caller holds no database lock when it calls
// reduceInMemory, dumpToInc, finalReduce or postProcessCollection. The
// destructor drops the scratch collections.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/commands/script/key_bytes_hash.h"
#include "telvo/db/commands/script/mr_config.h"
#include "telvo/db/commands/script/mr_functions.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/scripting/engine.h"

namespace telvo {

class BSONObjBuilder;
class CurOp;
class ProgressMeter;

namespace mr {

// Orders tuples by their first elements: canonical type order (numbers of
// all types together), then field name, then value.
struct TupleKeyCmp {
    bool operator()(const BSONObj& left, const BSONObj& right) const;
};

using InMemory = std::map<BSONObj, BSONList, TupleKeyCmp>;

// Finds the list of a tuple's key in one InMemory map without the ordered
// compare for keys already seen. Keys of the same bytes (type, field name and
// value) always land in one list, so those bytes, hashed, lead straight to a
// list the map holds; a key not seen in its bytes goes through the map, which
// also joins keys equal under the compare but apart in bytes (1, 1.0,
// NumberLong(1)). The lists found are the ones the map alone would find. It
// holds pointers into the map's nodes: clear it whenever the map is cleared
// or replaced.
class TupleListIndex {
public:
    BSONList& listFor(InMemory& map, const BSONObj& tuple) {
        return listFor(map, tuple, tuple.firstElement());
    }
    // As listFor(map, tuple), with tuple's first element given: one already
    // measured is not measured again.
    BSONList& listFor(InMemory& map, const BSONObj& tuple, const BSONElement& key);
    void clear() {
        _lists.clear();
    }

private:
    KeyBytesIndex<BSONList> _lists;
};

// Reduces each of lists in order into reduced, as Reducer::reduceEach.
using ListsReducer = std::function<void(const std::vector<const BSONList*>& lists, BSONObj* reduced)>;

// The in-memory reduce of a map no tuple leaves: every list of more than one
// tuple becomes the one tuple reduce makes of it, whose key is the list's
// key under the field name "0" (as Reducer::reduce makes it). The lists are
// reduced together, in key order, by one call of reduceEach, before any is
// replaced. Returns the bytes the map then holds, each tuple counted with
// tupleOverheadBytes. The answer is that of building a new map of the
// tuples in key order and clearing index. When every key is named "0" the
// lists are reduced where they are instead: each reduced tuple becomes its
// key, and the nodes, their order and their lists stay, and so does index.
// A key named otherwise (the null key of an undefined emit) is renamed by
// reduce and may then join another key's list, which only the new map
// shows; such a map is rebuilt.
int reduceListsOfInlineMap(InMemory& map, TupleListIndex& index, const ListsReducer& reduceEach,
                           int tupleOverheadBytes);

// Memory accounted per tuple of the in-memory map besides its bytes.
constexpr int kTupleOverheadBytes = 16;
// The in-memory map's size is checked after a mapped document once this
// many emits have come since the last check.
constexpr long long kEmitsBetweenSizeChecks = 100;
// The largest inline result.
constexpr int kMaxInlineResultBytes = 16 * 1024 * 1024;

class State {
public:
    explicit State(const Config& config);
    ~State();
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // Borrows the scope and sets up the functions and the mode.
    void init();

    bool sourceExists();
    long long incomingDocuments();

    // Adds one tuple to the in-memory map. In mixed mode, once the size
    // check is due it asks the scope to stop the batch of map calls
    // running (Scope::stopInvokeOnEach), so that the emit loop asks
    // sizeCheckDue after the document that made it due, as after each
    // document alone.
    void emit(const BSONObj& tuple) {
        emit(tuple, tuple.firstElement());
    }
    // As emit(tuple), with tuple's first element given.
    void emit(const BSONObj& tuple, const BSONElement& key);
    // The reduce-or-spill check: keeps the in-memory state within the
    // configuration's limits.
    void checkSize();
    // Asked after each mapped document: whether checkSize is due, so that
    // the in-memory map stays bounded during the emit phase. It is at most
    // once per kEmitsBetweenSizeChecks emits; in mixed mode only when the
    // map passed its size or duplicate bound and the check can act on it.
    bool sizeCheckDue();
    void reduceInMemory();
    void dumpToInc();

    void switchMode(bool jsMode);
    void bailFromJS();

    long long numEmits() const;
    long long numReduces() const;
    long long numInMemKeys() const;
    // Bytes held in the in-memory map.
    int inMemorySize() const {
        return _size;
    }

    bool jsMode() const {
        return _jsMode;
    }
    bool isOnDisk() const {
        return _onDisk;
    }
    Scope* scope() const {
        return _scope.get();
    }
    const Config& config() const {
        return _config;
    }
    DBDirectClient& db() {
        return _db;
    }

    // The run makes and drops no incremental collection: the sharded
    // finishing phase gathers its results in the temporary collection
    // alone. Called after init, before prepTempCollection.
    void disableIncremental() {
        _useIncremental = false;
    }

    // Scratch collections, final reduce and output.
    void prepTempCollection();
    void dropTempCollections();
    // Inserts doc into ns (an _id is added when it has none); user error
    // 13630 when ns does not exist, and the insert's own failure fails too.
    void insert(const std::string& ns, const BSONObj& doc);
    void finalReduce(const BSONList& tuples);
    void finalReduce(CurOp* op, ProgressMeter& progress);
    long long postProcessCollection(CurOp* op, ProgressMeter& progress);
    long long postProcessCollectionNonAtomic(CurOp* op, ProgressMeter& progress);
    void appendResults(BSONObjBuilder& result);

    // Native functions of the scope; data is the state.
    static BSONObj fastEmit(const BSONObj& args, void* data);
    static BSONObj bailFromJSNative(const BSONObj& args, void* data);
    static BSONObj nativeToTemp(const BSONObj& args, void* data);

private:
    void _insertToInc(const BSONObj& tuple);
    // The count of the run's own collection ns (query, options and limit as
    // the in-process client's count takes them): the shard's own operation,
    // so the version the caller declared for ns is not checked.
    unsigned long long ownCount(const std::string& ns, const BSONObj& query = BSONObj(), int options = 0,
                                int limit = 0);
    // sizeCheckDue's answer with emits counted so far, changing nothing.
    bool sizeCheckWanted(long long emits) const;
    // The mixed-mode map holds more bytes or duplicates than the
    // configuration allows.
    bool inMemoryLimitPassed() const;
    // Reads every document of the temporary collection and writes each with
    // write, reporting progress under message and progressTitle.
    void forEachTempDocument(CurOp* op, const char* message, const char* progressTitle,
                             const std::function<void(const BSONObj&)>& write);
    // Adds tuple, whose first element is key, to map.
    void _add(InMemory* map, const BSONObj& tuple, const BSONElement& key, int& size);
    void runScript(ScriptingFunction func);

    const Config& _config;
    DBDirectClient _db;
    bool _useIncremental = true;
    std::unique_ptr<Scope> _scope;
    const bool _onDisk;
    std::unique_ptr<InMemory> _temp;
    // The lists of _temp's keys by their bytes.
    TupleListIndex _tempIndex;
    int _size = 0;
    int _dupCount = 0;
    long long _numEmits = 0;
    long long _emitsAtLastSizeCheck = 0;
    bool _jsMode = false;
    ScriptingFunction _reduceAll = 0;
    ScriptingFunction _reduceAndEmit = 0;
    ScriptingFunction _reduceAndFinalize = 0;
    ScriptingFunction _reduceAndFinalizeAndInsert = 0;
};

}  // namespace mr
}  // namespace telvo
