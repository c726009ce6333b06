/*
 * Collects what the map function emits, grouped by key, reduces it when it grows too large, and
 * spills it to a collection when reducing does not help enough. In JS mode the keys and counters
 * live in the script scope; in mixed mode the native emit fills _temp, with _size and _dupCount
 * following it. A run can leave JS mode through bailFromJS, which carries the script's data and
 * counts over. init has to come first, since it borrows the scope and compiles the scripts the
 * other steps run. sizeCheckDue tells when checkSize is worth calling, and _tempIndex points into
 * _temp's lists, so it must be cleared before those lists go.
 */
#include "telvo/db/commands/script/mr_state.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/oid.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/create_collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/catalog/write_listeners.h"
#include "telvo/db/commands/script/pooled_command_scope.h"
#include "telvo/db/dur/dur.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/operation/kill_current_op.h"
#include "telvo/db/ops/dbhelpers.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/foundation/timer.h"
#include "telvo/logger/log.h"
#include "telvo/s/shard/sharding_state.h"
#include "telvo/util/progress_meter.h"

namespace telvo {

// The length seeds the hash, so one zero byte and two zero bytes differ although both pack into
// the word 0. Longer keys are read in the machine's byte order, so a hash has meaning only inside
// the running process.
std::size_t KeyBytesHash::operator()(std::string_view bytes) const {
    constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;
    // Multiplying carries differences only towards the high bits; the shift and xor bring them
    // back down to the low ones.
    const auto mixed = [](std::uint64_t hash, std::uint64_t word) {
        hash = (hash ^ word) * kMultiplier;
        return hash ^ (hash >> 29);
    };
    const char* at = bytes.data();
    std::size_t left = bytes.size();
    std::uint64_t hash = static_cast<std::uint64_t>(left) * kMultiplier;
    if (left < 8) {
        std::uint64_t word = 0;
        for (std::size_t i = 0; i < left; ++i)
            word = (word << 8) | static_cast<std::uint8_t>(at[i]);
        return mixed(hash, word);
    }
    std::uint64_t word = 0;
    while (left > 8) {
        std::memcpy(&word, at, 8);
        hash = mixed(hash, word);
        at += 8;
        left -= 8;
    }
    // Reads the last eight bytes, overlapping those already mixed instead of padding. A key of 13
    // bytes mixes bytes 0 to 7 in the loop and bytes 5 to 12 here; a key of exactly 8 skips the
    // loop and is read whole.
    std::memcpy(&word, at + left - 8, 8);
    return mixed(hash, word);
}

namespace mr {

namespace {

constexpr const char* kMrInitCounters =
    "_emitCt = 0;_keyCt = 0;_dupCt = 0;_redCt = 0;if (typeof(_mrMap) === 'undefined') {  _mrMap = {};}";

// Each longer list shrinks to a list of one, so with a summing reduce {a: [1, 2], b: [4]} becomes
// {a: [3], b: [4]}. No key disappears, which is why _keyCt stays as it is while _dupCt returns to
// 0.
constexpr const char* kMrReduceAll =
    "var map = _mrMap;var list, ret;for (var key in map) {  list = map[key];  if (list.length != 1) {    "
    "ret = _reduce(key, list);    map[key] = [ret];    ++_redCt;  }}_dupCt = 0;";

// Passes every key on through whatever "emit" is at that moment, so the native emit must already
// be installed. The map is deleted afterwards because its contents now live in _temp.
constexpr const char* kMrReduceAndEmit =
    "var map = _mrMap;var list, ret;for (var key in map) {  list = map[key];  if (list.length == 1)    "
    "ret = list[0];  else {    ret = _reduce(key, list);    ++_redCt;  }  emit(key, ret);}delete _mrMap;";

// Stores the bare value in place of the list, the form the inline results script reads. The other
// scripts expect lists, so none of them may run on the map after this one.
constexpr const char* kMrReduceAndFinalize =
    "var map = _mrMap;var list, ret;for (var key in map) {  list = map[key];  if (list.length == 1)    "
    "ret = list[0];  else {    ret = _reduce(key, list);    ++_redCt;  }  if (_doFinal)    "
    "ret = _finalize(key, ret);  map[key] = ret;}";

constexpr const char* kMrReduceAndFinalizeAndInsert =
    "var map = _mrMap;var list, ret;for (var key in map) {  list = map[key];  if (list.length == 1)    "
    "ret = list[0];  else {    ret = _reduce(key, list);    ++_redCt;  }  if (_doFinal)    "
    "ret = _finalize(key, ret);  _nativeToTemp({_id: key, value: ret});}";

// Keys live in JS mode as the property names of one script object, where
// the number 1 and the string "1" are one name: only string keys stay in
// the script, any other key switches the run to mixed mode, which keeps
// keys of different types apart.
constexpr const char* kMrJsModeEmit =
    "function(key, value) {  if (typeof(key) !== 'string') {    _bailFromJS(key, value);    return;  }  "
    "++_emitCt;  var map = _mrMap;  var list = map[key];  if (!list) {    ++_keyCt;    list = [];    "
    "map[key] = list;  }  else    ++_dupCt;  list.push(value);}";

// kMrInitCounters keeps an _mrMap that it finds, so a map left behind in a reused scope would
// carry its values into the next run.
constexpr const char* kMrCleanup = "delete _emitCt; delete _keyCt; delete _mrMap;";

// The bound is exclusive: arguments of exactly 8388608 bytes are refused with 13069.
constexpr int kMaxEmitBytes = 8 * 1024 * 1024;

}  // namespace

// Field names take part in the order here, so a null key named "" and a null key named "0" are two
// entries in the map, although sameKey treats them as equal.
bool TupleKeyCmp::operator()(const BSONObj& left, const BSONObj& right) const {
    return left.firstElement().woCompare(right.firstElement(), true) < 0;
}

// A hit on the key's bytes saves the ordered lookup. On a miss the map may still hold an equal key
// with other bytes, such as 1 stored as an integer and as a double; both byte strings then lead to
// the same list.
BSONList& TupleListIndex::listFor(InMemory& map, const BSONObj& tuple, const BSONElement& key) {
    const std::string_view keyBytes(key.rawdata(), static_cast<std::size_t>(key.size()));
    if (BSONList* const found = _lists.find(keyBytes))
        return *found;
    BSONList& list = map[tuple];
    _lists.insert(keyBytes, &list);
    return list;
}

int reduceListsOfInlineMap(InMemory& map, TupleListIndex& index, const ListsReducer& reduceEach,
                           int tupleOverheadBytes) {
    // One walk over the map finds both the lists to reduce and the keys'
    // names, which the reduce leaves alone.
    std::vector<const BSONList*> lists;
    // Reduced tuples name their key "0". If the map's keys are all named so, a reduced tuple can
    // replace its key without changing the order; a key with another name might have to move, and
    // the map is rebuilt instead.
    bool keysNamedZero = true;
    for (const auto& [key, tuples] : map) {
        if (tuples.size() > 1)
            lists.push_back(&tuples);
        keysNamedZero = keysNamedZero && key.firstElement().fieldNameSlice() == StringData("0");
    }
    std::vector<BSONObj> reduced(lists.size());
    if (!lists.empty())
        reduceEach(lists, reduced.data());
    // The results are in the order in which the walk met the longer lists, so a second walk in the
    // same order takes one for each such list.
    auto nextReduced = reduced.begin();
    int size = 0;
    if (keysNamedZero) {
        for (auto entry = map.begin(); entry != map.end(); ++entry) {
            BSONList& tuples = entry->second;
            // The tuples the next entry's list lets go are on their way.
            const auto following = std::next(entry);
            if (following != map.end() && following->second.size() > 1)
                for (const BSONObj& tuple : following->second)
                    __builtin_prefetch(tuple.bytes());
            if (tuples.size() > 1) {
                tuples.assign(1, *nextReduced);
                // The reduced tuple becomes the key, as in a new map, so that
                // the first tuple emitted is not held past its reduce. The
                // node, and the list in it, stay where they are.
                const auto next = std::next(entry);
                // Taking the node out allows its key to be changed without moving the list, so the
                // pointers held by the index stay valid. The hint puts the node back where it was.
                InMemory::node_type node = map.extract(entry);
                node.key() = std::move(*nextReduced++);
                entry = map.insert(next, std::move(node));
            }
            size += entry->second[0].objsize() + tupleOverheadBytes;
        }
        return size;
    }
    InMemory rebuilt;
    for (const auto& [key, tuples] : map) {
        // A renamed key can meet an existing one: the reduced list of the null key named ""
        // becomes "0" and shares an entry with the null key already named "0". That entry then
        // holds two tuples until the final reduce.
        const BSONObj tuple = tuples.size() == 1 ? tuples[0] : *nextReduced++;
        rebuilt.try_emplace(rebuilt.end(), tuple)->second.push_back(tuple);
        size += tuple.objsize() + tupleOverheadBytes;
    }
    // The index points at lists in the old map, which the next line destroys.
    index.clear();
    map = std::move(rebuilt);
    return size;
}

State::State(const Config& config)
    : _config(config),
      _db(DirectPrivilege::kInternal),
      _onDisk(config.outputOptions.outType != Config::INMEMORY),
      _temp(std::make_unique<InMemory>()) {
}

State::~State() {
    // An exception must not leave a destructor, so a failed drop is logged and the rest of the
    // teardown goes on.
    if (_onDisk) {
        try {
            dropTempCollections();
        } catch (const std::exception& e) {
            error() << "couldn't cleanup after map reduce: " << e.what();
        }
    }
    // The scope is null if init never borrowed one. A scope that is being killed or already holds
    // an error is not asked to run another script.
    if (_scope && !_scope->isKillPending() && _scope->getError().empty()) {
        try {
            _scope->exec(kMrCleanup, "mapreduce cleanup", false, true, false, 0);
        } catch (const DBException&) {
            LOG(1) << "MapReduce terminated during state destruction";
        }
    }
    _tempIndex.clear();
    _temp.reset();
    _scope.reset();
}

void State::runScript(ScriptingFunction func) {
    _scope->invoke(func, nullptr, nullptr, 0, true);
}

void State::init() {
    _scope = borrowCommandScope(_config.dbname, "mapreduce");
    if (!_config.scopeSetup.isEmpty())
        _scope->init(&_config.scopeSetup);
    // The functions are defined as globals before any built-in script runs, because those scripts
    // call _reduce and _finalize by name. _doFinal tells them whether a _finalize exists.
    _config.mapper->init(this);
    _config.reducer->init(this);
    if (_config.finalizer)
        _config.finalizer->init(this);
    _scope->setBoolean("_doFinal", _config.finalizer != nullptr);
    switchMode(_config.jsMode);

    // The JS mode emit increments these counters and reads _mrMap, so they must exist before the
    // first document is mapped.
    runScript(_scope->createFunction(kMrInitCounters));
    _reduceAll = _scope->createFunction(kMrReduceAll);
    massert(16717, "error initializing JavaScript reduceAll function", _reduceAll);
    _reduceAndEmit = _scope->createFunction(kMrReduceAndEmit);
    massert(16718, "error initializing JavaScript reduce/emit function", _reduceAndEmit);
    _reduceAndFinalize = _scope->createFunction(kMrReduceAndFinalize);
    massert(16719, "error creating JavaScript reduce/finalize function", _reduceAndFinalize);
    _reduceAndFinalizeAndInsert = _scope->createFunction(kMrReduceAndFinalizeAndInsert);
    massert(16720, "error initializing JavaScript functions", _reduceAndFinalizeAndInsert);
}

bool State::sourceExists() {
    return _db.exists(_config.ns);
}

long long State::incomingDocuments() {
    return static_cast<long long>(
        ownCount(_config.ns, _config.filter, DBClientBase::kQueryOptionSlaveOk, static_cast<int>(_config.limit)));
}

unsigned long long State::ownCount(const std::string& ns, const BSONObj& query, int options, int limit) {
    const ShardedConnectionInfo::ForceVersionOk ownOperation;
    return _db.count(ns, query, options, limit);
}

// Changes only where future emits go. Data already collected in the script is moved by bailFromJS.
void State::switchMode(bool jsMode) {
    _jsMode = jsMode;
    if (jsMode) {
        _scope->setFunction("emit", kMrJsModeEmit);
        _scope->injectNative("_bailFromJS", bailFromJSNative, this);
    } else {
        _scope->injectNative("emit", fastEmit, this);
    }
}

void State::bailFromJS() {
    LOG(1) << "M/R: Switching from JS mode to mixed mode";
    // Has to precede the script below, whose emits would otherwise land in the script's own map
    // again.
    switchMode(false);
    runScript(_reduceAndEmit);
    // The script's emits went through the native emit and were counted
    // there too: the script's own count replaces them.
    _numEmits = _scope->getNumberInt("_emitCt");
    _config.reducer->numReduces = _scope->getNumberInt("_redCt");
}

BSONObj State::fastEmit(const BSONObj& args, void* data) {
    // Counted inline, past two no further: an emit's crossing pays no call.
    // The key comes out of the count measured, and its lookup takes it so.
    int fields = 0;
    BSONElement key;
    // Stops at the third field, so a call with five arguments ends with a count of 3 and is
    // refused like any other count but 2.
    for (BSONObjIterator it(args); it.hasMore() && fields <= 2; ++fields) {
        const BSONElement field = it.next();
        if (fields == 0)
            key = field;
    }
    uassert(10077, "fast_emit takes 2 args", fields == 2);
    uassert(13069, "an emit can't be more than half max bson size", args.objsize() < kMaxEmitBytes);
    auto* state = static_cast<State*>(data);
    // An undefined key is stored as null, so undefined and null keys end up in one result. The
    // value is carried over as it is.
    if (key.type() == Undefined) {
        BSONObjIterator fields(args);
        fields.next();
        BSONObjBuilder tuple;
        tuple.appendNull("");
        tuple.append(fields.next());
        state->emit(tuple.obj());
    } else if (args.isOwned()) {
        // The map keeps a copy sharing the arguments' buffer, as it would
        // keep one of getOwned's answer.
        state->emit(args, key);
    } else {
        // The tuple stays in the map after this call returns, so arguments that do not own their
        // buffer are copied first.
        state->emit(args.getOwned());
    }
    return BSONObj();
}

// The script passes the pair it could not keep, while checkSize passes an empty document. The pair
// is emitted after the switch, because bailFromJS overwrites _numEmits and would lose its count.
BSONObj State::bailFromJSNative(const BSONObj& args, void* data) {
    auto* state = static_cast<State*>(data);
    state->bailFromJS();
    if (!args.isEmpty())
        fastEmit(args, data);
    return BSONObj();
}

BSONObj State::nativeToTemp(const BSONObj& args, void* data) {
    auto* state = static_cast<State*>(data);
    state->insert(state->_config.tempNamespace, args.firstElement().Obj());
    return BSONObj();
}

void State::_add(InMemory* map, const BSONObj& tuple, const BSONElement& key, int& size) {
    // Any other map is the one reduceInMemory fills in _temp's key order:
    // its keys mostly come last.
    BSONList& list =
        map == _temp.get() ? _tempIndex.listFor(*map, tuple, key) : map->try_emplace(map->end(), tuple)->second;
    list.push_back(tuple);
    size += tuple.objsize() + kTupleOverheadBytes;
    // Counts the tuples beyond the first of each key, so three emits of one key add 2. The map
    // that reduceInMemory fills is left out, as it holds reduced results and not new duplicates.
    if (map == _temp.get() && list.size() > 1)
        ++_dupCount;
}

void State::emit(const BSONObj& tuple, const BSONElement& key) {
    ++_numEmits;
    _add(_temp.get(), tuple, key, _size);
    // The mapping of a batch pauses after this document, so that the size
    // check comes where it comes after each document alone.
    if (!_jsMode && _scope && sizeCheckWanted(_numEmits))
        _scope->stopInvokeOnEach();
}

// The counts are kept wherever the data is: in script globals during JS mode, natively after it.
long long State::numEmits() const {
    return _jsMode ? _scope->getNumberLongLong("_emitCt") : _numEmits;
}

long long State::numReduces() const {
    return _jsMode ? _scope->getNumberLongLong("_redCt") : _config.reducer->numReduces;
}

long long State::numInMemKeys() const {
    return _jsMode ? _scope->getNumberLongLong("_keyCt") : static_cast<long long>(_temp->size());
}

bool State::sizeCheckWanted(long long emits) const {
    if (emits - _emitsAtLastSizeCheck < kEmitsBetweenSizeChecks)
        return false;
    // An inline run without duplicates has nothing to reduce and nowhere
    // to spill: rebuilding its map again would only cost time.
    return _jsMode || (inMemoryLimitPassed() && (_onDisk || _dupCount != 0));
}

bool State::sizeCheckDue() {
    const long long emits = _jsMode ? _scope->getNumberLongLong("_emitCt") : _numEmits;
    if (!sizeCheckWanted(emits))
        return false;
    // The interval restarts only when a check is granted. After a refusal the old mark stays, so
    // the next emit that passes the limit gets its check at once.
    _emitsAtLastSizeCheck = emits;
    return true;
}

// Either too many bytes or too many duplicates per key is enough. With 100 keys and a ratio of 10,
// 1000 duplicates do not pass the limit and 1001 do.
bool State::inMemoryLimitPassed() const {
    return _size > _config.maxInMemSize ||
           _dupCount > static_cast<float>(_temp->size()) * _config.reduceTriggerRatio;
}

void State::checkSize() {
    if (_jsMode) {
        const int keyCount = _scope->getNumberInt("_keyCt");
        const int dupCount = _scope->getNumberInt("_dupCt");
        // Too many keys end JS mode, and control then falls through to the native check below,
        // since the moved data may itself be over the limit. The other two branches return.
        if (keyCount > _config.jsMaxKeys) {
            bailFromJSNative(BSONObj(), this);
            _emitsAtLastSizeCheck = _numEmits;
        } else if (dupCount > keyCount * _config.reduceTriggerRatio) {
            const Timer timer;
            runScript(_reduceAll);
            LOG(1) << "  MR - did reduceAll: keys=" << keyCount << " dups=" << dupCount
                   << " newKeys=" << _scope->getNumberInt("_keyCt") << " time=" << timer.millis() << "ms";
            return;
        } else {
            return;
        }
    }
    if (!inMemoryLimitPassed())
        return;
    const Timer timer;
    const int oldSize = _size;
    reduceInMemory();
    LOG(1) << "  MR - did reduceInMemory: size=" << oldSize << " dups=" << _dupCount << " newSize=" << _size
           << " time=" << timer.millis() << "ms";
    // Spills when the data is still too large or when the reduce saved less than half. From 1000
    // bytes, a result of 600 is dumped, while 400 stays in memory if the limit allows it.
    if (_onDisk && (_size > _config.maxInMemSize || _size > oldSize / 2)) {
        dumpToInc();
        LOG(1) << "  MR - dumping to db";
    }
}

void State::reduceInMemory() {
    if (_jsMode)
        return;
    // An inline run has nowhere to spill, so its single tuples stay in the map and only the longer
    // lists are reduced.
    if (!_onDisk) {
        _dupCount = 0;
        _size = reduceListsOfInlineMap(
            *_temp, _tempIndex,
            [this](const std::vector<const BSONList*>& lists, BSONObj* reduced) {
                _config.reducer->reduceEach(lists, reduced);
            },
            kTupleOverheadBytes);
        return;
    }
    auto reduced = std::make_unique<InMemory>();
    int reducedSize = 0;
    _dupCount = 0;
    for (const auto& [key, tuples] : *_temp) {
        // A lone tuple has nothing to be reduced with yet, so it goes straight to incLong to free
        // memory. Reduced tuples stay, ready to meet later emits of their key.
        if (tuples.size() == 1) {
            _insertToInc(tuples[0]);
        } else {
            const BSONObj tuple = _config.reducer->reduce(tuples);
            _add(reduced.get(), tuple, tuple.firstElement(), reducedSize);
        }
    }
    _tempIndex.clear();
    _temp = std::move(reduced);
    _size = reducedSize;
}

void State::dumpToInc() {
    if (!_onDisk)
        return;
    // Tuples of one key are written separately; the final reduce brings them together again
    // through the index on "0".
    for (const auto& [key, tuples] : *_temp)
        for (const BSONObj& tuple : tuples)
            _insertToInc(tuple);
    _tempIndex.clear();
    _temp->clear();
    _size = 0;
}

// Stores the tuple unchanged and without adding an _id, unlike insert. The write context is opened
// anew for each tuple, so it is not held across a whole dump.
void State::_insertToInc(const BSONObj& tuple) {
    verify(_onDisk);
    Client::WriteContext ctx(_config.incLong);
    Collection* const collection = ctx.ctx().db()->getCollection(_config.incLong);
    uassert(13631,
            "attempted to insert into nonexistent collection during a mr operation. collection expected: " +
                _config.incLong,
            collection);
    // A refused insert would lose emitted values: the run fails instead,
    // and nothing is logged for a write that did not happen.
    const StatusWith<DiskLoc> inserted = collection->insertDocument(tuple, true);
    uassert(inserted.getStatus().code(),
            "mr insert into " + _config.incLong + " failed: " + inserted.getStatus().reason(), inserted.isOK());
    logInsert(collection, inserted.getValue(), _config.incLong.c_str(), tuple);
    getDur().commitIfNeeded();
}

}  // namespace mr
}  // namespace telvo
