/*
 * Runs the user's map, reduce and finalize functions in the State's script scope. Each wrapper
 * holds a JSFunction, whose init compiles the source and must come before the first call. The
 * reducer takes tuples of a key and a value; reduce gives back a tuple that can be reduced again,
 * while finalReduce gives an _id and value document, passed through the finalizer if there is one.
 * reduceEach packs small lists into one engine call and leaves the others to reduce. Results are
 * read from the scope's __returnValue, so each must be fetched before the next call overwrites it.
 */
#include "telvo/db/commands/script/mr_functions.h"

#include <algorithm>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/commands/script/mr_state.h"
#include "telvo/db/commands/script/script_code.h"
#include "telvo/foundation/assert_util.h"

namespace telvo::mr {

namespace {

// Hides the global "db" from a function for the guard's life, also when the
// function fails.
class NoDBAccessGuard {
public:
    explicit NoDBAccessGuard(Scope* scope) : _scope(scope) {
        // The global is moved aside and not deleted, so that the destructor can put it back.
        _scope->rename("db", "____db____");
    }
    ~NoDBAccessGuard() {
        // An exception leaving a destructor while another is in flight would end the process, so a
        // failed rename is swallowed.
        try {
            _scope->rename("____db____", "db");
        } catch (...) {
        }
    }
    NoDBAccessGuard(const NoDBAccessGuard&) = delete;
    NoDBAccessGuard& operator=(const NoDBAccessGuard&) = delete;

private:
    Scope* const _scope;
};

}  // namespace

// Fields are taken by position and their names ignored: {0: 'a', 1: 5} becomes {_id: 'a', value:
// 5}.
BSONObj resultOfTuple(const BSONObj& tuple) {
    BSONObjIterator fields(tuple);
    BSONObjBuilder result;
    result.appendAs(fields.next(), "_id");
    result.appendAs(fields.next(), "value");
    return result.obj();
}

JSFunction::JSFunction(const std::string& type, const BSONElement& code) : _type(type) {
    _code = codeAsString(code);
    if (code.type() == CodeWScope)
        _wantedScope = code.codeWScopeObject().getOwned();
}

void JSFunction::init(State* state) {
    _scope = state->scope();
    verify(_scope);
    if (!_wantedScope.isEmpty())
        _scope->init(&_wantedScope);
    _func = _scope->createFunction(_code.c_str());
    uassert(13598, "couldn't compile code for: " + _type, _func);
    _scope->setFunction(_type.c_str(), _code.c_str());
}

JSMapper::JSMapper(const BSONElement& code) : _func("_map", code) {
}

void JSMapper::init(State* state) {
    _func.init(state);
    _params = state->config().mapParams;
}

void JSMapper::map(const BSONObj& doc) {
    const int result = _func.scope()->invoke(_func.func(), &_params, &doc, 0, true, false, false);
    uassert(9014, "map invoke failed: " + _func.scope()->getError(), result == 0);
}

std::size_t JSMapper::mapEach(const BSONObj* docs, std::size_t count) {
    // A batch of one (each document of a JS-mode run) costs less as one
    // invoke.
    if (!_params.isEmpty() || count == 1)
        return Mapper::mapEach(docs, count);
    // This call has no place for a parameter object, which is why runs with mapparams go through
    // Mapper::mapEach instead.
    return _func.scope()->invokeOnEach(_func.func(), docs, count);
}

JSReducer::JSReducer(const BSONElement& code) : _func("_reduce", code) {
}

void JSReducer::init(State* state) {
    _func.init(state);
}

BSONObj JSReducer::reduce(const BSONList& tuples) {
    // A lone tuple counts as already reduced: the function is not called and numReduces stays as
    // it was.
    if (tuples.size() == 1)
        return tuples[0];
    BSONObj key;
    int endSizeEstimate = 16;
    _reduce(tuples, key, endSizeEstimate);
    BSONObjBuilder tuple(endSizeEstimate);
    tuple.appendAs(key.firstElement(), "0");
    _appendResult(tuple, "1");
    return tuple.obj();
}

BSONObj JSReducer::finalReduce(const BSONList& tuples, Finalizer* finalizer) {
    BSONObj result;
    // A key with one value skips the reduce function but still reaches the finalizer.
    if (tuples.size() == 1) {
        result = resultOfTuple(tuples[0]);
    } else {
        BSONObj key;
        int endSizeEstimate = 16;
        _reduce(tuples, key, endSizeEstimate);
        BSONObjBuilder reduced(endSizeEstimate);
        reduced.appendAs(key.firstElement(), "_id");
        _appendResult(reduced, "value");
        result = reduced.obj();
    }
    if (finalizer)
        result = finalizer->finalize(result);
    return result;
}

// Tells whether a list fits a single call, by the same size limits as _reduce, and collects its
// values on the way. The caller provides room for tuples.size() elements; after a false return
// some of them may already be written and have to be discarded.
bool JSReducer::reducedInOneCall(const BSONList& tuples, BSONElement* values) {
    if (tuples.size() < 2)
        return false;
    int runningSize = tuples[0].firstElement().size() + 5;
    for (const BSONObj& tuple : tuples) {
        BSONObjIterator fields(tuple);
        fields.next();
        const BSONElement value = fields.next();
        const int valueBytes = value.size();
        if (valueBytes >= kMaxReduceValueBytes || runningSize + valueBytes > kMaxReduceBatchBytes ||
            value.type() == RegEx || value.type() == Timestamp)
            return false;
        runningSize += valueBytes;
        *values++ = value;
    }
    return true;
}

// The caller provides one slot in reduced for each list, and reduced[i] receives the result of
// lists[i].
void JSReducer::reduceEach(const std::vector<const BSONList*>& lists, BSONObj* reduced) {
    Scope* const scope = _func.scope();
    std::vector<Scope::TupleGroup> groups;
    // The values of the groups' tuples, group after group, as
    // reducedInOneCall stepped to them.
    std::vector<BSONElement> values;
    // The waiting groups stand for consecutive lists from this index on, so group i is list first
    // + i. With lists 0 and 1 waiting and list 2 too large, the flush fills slots 0 and 1 and
    // moves first to 2; list 2 is then reduced alone and first becomes 3.
    std::size_t first = 0;
    const auto reduceGroups = [&] {
        if (groups.empty())
            return;
        // The pointers into values are set only now, because the vector may have moved its
        // elements while it grew.
        const BSONElement* groupValues = values.data();
        for (Scope::TupleGroup& group : groups) {
            group.values = groupValues;
            groupValues += group.count;
        }
        scope->invokeOnEachGroup(_func.func(), groups.data(), groups.size(), [&](std::size_t i) {
            ++numReduces;
            const BSONList& tuples = *lists[first + i];
            BSONObjBuilder tuple;
            tuple.appendAs(tuples[0].firstElement(), "0");
            _appendResult(tuple, "1");
            reduced[first + i] = tuple.obj();
        });
        first += groups.size();
        groups.clear();
        values.clear();
    };
    for (std::size_t i = 0; i < lists.size(); ++i) {
        const BSONList& tuples = *lists[i];
        // Loaded ahead while this list is reduced: the next list's tuples,
        // the tuple array of the list after it, and the list object of the
        // one after that.
        if (i + 3 < lists.size())
            __builtin_prefetch(lists[i + 3]);
        if (i + 2 < lists.size())
            __builtin_prefetch(lists[i + 2]->data());
        if (i + 1 < lists.size())
            for (const BSONObj& next : *lists[i + 1])
                __builtin_prefetch(next.bytes());
        const std::size_t valuesBefore = values.size();
        values.resize(valuesBefore + tuples.size());
        if (reducedInOneCall(tuples, values.data() + valuesBefore)) {
            groups.push_back(Scope::TupleGroup{tuples.data(), tuples.size()});
            continue;
        }
        // Drops this list's slots. With no group waiting, reduceGroups returns before it clears
        // values, and leftover slots would shift the values of later groups.
        values.resize(valuesBefore);
        reduceGroups();
        reduced[i] = reduce(tuples);
        first = i + 1;
    }
    // Reduces the groups still waiting after the last list.
    reduceGroups();
}

// Leaves the final result in __returnValue for the caller to fetch with _appendResult, and sets
// key to a document holding just the key.
void JSReducer::_reduce(const BSONList& tuples, BSONObj& key, int& endSizeEstimate) {
    uassert(10074, "need values", !tuples.empty());
    const BSONElement keyElement = tuples[0].firstElement();
    // The arguments' buffer is sized by the first value (the second field of
    // every tuple), within the batch's bound.
    BSONObjIterator firstFields(tuples[0]);
    firstFields.next();
    // Computed in 64 bits, as count times size can exceed an int; the minimum below brings it back
    // into range.
    const long long valueBytes = static_cast<long long>(tuples.size()) * firstFields.next().size();
    BSONObjBuilder args(static_cast<int>(std::min<long long>(valueBytes, kMaxReduceBatchBytes)) + 128);
    args.append(keyElement);
    BSONObjBuilder keyOnly;
    keyOnly.append(keyElement);
    key = keyOnly.obj();

    std::size_t taken = 0;
    {
        BSONArrayBuilder values(args.subarrayStart("tuples"));
        int runningSize = keyElement.size() + 5;
        for (; taken < tuples.size(); ++taken) {
            BSONObjIterator fields(tuples[taken]);
            fields.next();
            const BSONElement value = fields.next();
            uassert(13070, "value too large to reduce", value.size() < kMaxReduceValueBytes);
            if (runningSize + value.size() > kMaxReduceBatchBytes) {
                // At least two values must be used up, since the batch's result rejoins the list.
                // Of 5 values, taking 3 leaves 2 + 1 = 3, but taking 1 would leave 5 again and the
                // recursion would not end.
                verify(taken > 1);
                break;
            }
            values.append(value);
            runningSize += value.size();
        }
        values.done();
    }
    const BSONObj argsObj = args.obj();
    Scope* const scope = _func.scope();
    const int result = scope->invoke(_func.func(), &argsObj, nullptr, 0);
    uassert(9004, "invoke failed: " + scope->getError(), result == 0);
    // Counts calls and not keys: a key reduced in three batches adds three.
    ++numReduces;
    // The key's size plus an average share of the arguments: a 14-byte key and 1000 bytes over 10
    // tuples give 114. It is only a starting size for the result's buffer.
    endSizeEstimate = key.objsize() + argsObj.objsize() / static_cast<int>(tuples.size());
    if (taken == tuples.size())
        return;

    // The values left over are reduced together with this batch's result,
    // which comes last.
    BSONList rest(tuples.begin() + static_cast<long>(taken), tuples.end());
    BSONObjBuilder partial(endSizeEstimate);
    partial.append(keyElement);
    _appendResult(partial, "1");
    rest.push_back(partial.obj());
    _reduce(rest, key, endSizeEstimate);
}

void JSReducer::_appendResult(BSONObjBuilder& builder, const char* fieldName) {
    // The result is converted once and its type read from the conversion,
    // which saves the script engine a separate look at it. An array whose
    // conversion fails is still refused as an array.
    Scope* const scope = _func.scope();
    // A builder of its own keeps a refused result out of the caller's document.
    BSONObjBuilder converted;
    try {
        scope->append(converted, fieldName, "__returnValue");
    } catch (...) {
        uassert(10075, "reduce -> multiple not supported yet", scope->type("__returnValue") != Array);
        throw;
    }
    const BSONObj result = converted.obj();
    uassert(10075, "reduce -> multiple not supported yet", result.firstElement().type() != Array);
    builder.append(result.firstElement());
}

JSFinalizer::JSFinalizer(const BSONElement& code) : _func("_finalize", code) {
}

void JSFinalizer::init(State* state) {
    _func.init(state);
}

BSONObj JSFinalizer::finalize(const BSONObj& result) {
    Scope* const scope = _func.scope();
    {
        // The block ends before the result is converted, so db is hidden only around the call
        // itself.
        const NoDBAccessGuard noDB(scope);
        const int invoked = scope->invoke(_func.func(), &result, nullptr, 0);
        uassert(9004, "invoke failed: " + scope->getError(), invoked == 0);
    }
    BSONObjBuilder finalized(512);
    // The _id is copied from the input, so a finalizer can change the value but not the key.
    finalized.append(result.firstElement());
    scope->append(finalized, "value", "__returnValue");
    return finalized.obj();
}

}  // namespace telvo::mr
