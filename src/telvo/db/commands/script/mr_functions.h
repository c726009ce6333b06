// The user functions of a map-reduce run: mr::Mapper, mr::Reducer and
// mr::Finalizer are the roles the engine calls; mr::JSMapper, mr::JSReducer
// and mr::JSFinalizer implement them over one compiled script function each
// (mr::JSFunction).
//
// A tuple is a two-field document, the key first and the value second; only
// the order of the fields matters, never their names. mr::BSONList is a list
// of tuples with equal keys. The configuration (mr_config.h) owns the three
// objects; init binds them to the scope of the run's state, which outlives
// their use. Every call runs on the run's thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/scripting/engine.h"

namespace telvo::mr {

class State;

using BSONList = std::vector<BSONObj>;

// The largest value the reduce accepts, and the largest argument document
// a batch of values may grow to.
constexpr int kMaxReduceValueBytes = 8 * 1024 * 1024;
constexpr int kMaxReduceBatchBytes = 16 * 1024 * 1024;

// The result document {_id: key, value: value} of a tuple.
BSONObj resultOfTuple(const BSONObj& tuple);

class Mapper {
public:
    virtual ~Mapper() = default;
    virtual void init(State* state) = 0;
    // Calls the map function on doc; its output reaches the state through
    // "emit".
    virtual void map(const BSONObj& doc) = 0;
    // Maps docs[0], then the documents after it, up to count of them, until
    // the state asks for a pause (State::emit); returns how many it mapped,
    // at least one when count is not 0. A failure is that of map on the
    // document that failed, the documents before it mapped.
    virtual std::size_t mapEach(const BSONObj* docs, std::size_t count) {
        if (count == 0)
            return 0;
        map(docs[0]);
        return 1;
    }
};

class Finalizer {
public:
    virtual ~Finalizer() = default;
    virtual void init(State* state) = 0;
    // {_id: key, value: v} in, {_id: key, value: finalize(key, v)} out.
    virtual BSONObj finalize(const BSONObj& result) = 0;
};

class Reducer {
public:
    virtual ~Reducer() = default;
    virtual void init(State* state) = 0;
    // One tuple {"0": key, "1": value} for the tuples of one key (at least
    // one).
    virtual BSONObj reduce(const BSONList& tuples) = 0;
    // The result document {_id: key, value: v} of one key, finalized when a
    // finalizer is given (may be null).
    virtual BSONObj finalReduce(const BSONList& tuples, Finalizer* finalizer) = 0;
    // reduce of each of lists in order, its tuple then reduced[i] (reduced
    // holds lists.size() of them). A failure is that of reduce on the list
    // that failed, after the lists before it.
    virtual void reduceEach(const std::vector<const BSONList*>& lists, BSONObj* reduced) {
        for (std::size_t i = 0; i < lists.size(); ++i)
            reduced[i] = reduce(*lists[i]);
    }

    // Reduce invocations made.
    int numReduces = 0;
};

class JSFunction {
public:
    // type is the global name the function also gets ("_map", "_reduce",
    // "_finalize"); user error 10062 when code holds no code.
    JSFunction(const std::string& type, const BSONElement& code);

    // Sets the scope object's fields as globals, compiles the code (user
    // error 13598 when it does not compile) and defines it under its name.
    void init(State* state);

    Scope* scope() const {
        return _scope;
    }
    ScriptingFunction func() const {
        return _func;
    }

private:
    const std::string _type;
    std::string _code;
    BSONObj _wantedScope;
    Scope* _scope = nullptr;
    ScriptingFunction _func = 0;
};

class JSMapper final : public Mapper {
public:
    explicit JSMapper(const BSONElement& code);
    void init(State* state) override;
    void map(const BSONObj& doc) override;
    // One call into the script engine for the documents, unless the map
    // function takes parameters, which are made anew for each document, or
    // there is one document.
    std::size_t mapEach(const BSONObj* docs, std::size_t count) override;

private:
    JSFunction _func;
    BSONObj _params;
};

class JSReducer final : public Reducer {
public:
    explicit JSReducer(const BSONElement& code);
    void init(State* state) override;
    BSONObj reduce(const BSONList& tuples) override;
    BSONObj finalReduce(const BSONList& tuples, Finalizer* finalizer) override;
    // One call into the script engine for the lists whose values one
    // argument document holds (Scope::invokeOnEachGroup); any other list is
    // reduced alone, in its turn.
    void reduceEach(const std::vector<const BSONList*>& lists, BSONObj* reduced) override;

private:
    // Whether reduce would take the values of tuples in one call, and the
    // script engine would convert them as the elements of one array, which
    // a value that may fail its conversion naming its field does not. If so,
    // values[0 .. tuples.size() - 1] hold the values of tuples, in order.
    static bool reducedInOneCall(const BSONList& tuples, BSONElement* values);
    // Reduces the values of tuples in batches that keep every argument
    // document under kMaxReduceBatchBytes; the script's last result is left
    // in "__returnValue", to be taken by _appendResult. key receives the key
    // alone as a document.
    void _reduce(const BSONList& tuples, BSONObj& key, int& endSizeEstimate);
    // Appends the script's last result to builder as fieldName; user error
    // 10075 when the result is an array.
    void _appendResult(BSONObjBuilder& builder, const char* fieldName);

    JSFunction _func;
};

class JSFinalizer final : public Finalizer {
public:
    explicit JSFinalizer(const BSONElement& code);
    void init(State* state) override;
    BSONObj finalize(const BSONObj& result) override;

private:
    JSFunction _func;
};

}  // namespace telvo::mr
