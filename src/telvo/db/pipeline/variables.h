// The variables of aggregation expressions.
//
// At parse time names are resolved to small integer ids: a stage owns one
// VariablesIdGenerator for its whole specification, and a VariablesParseState
// is the scope seen at one point of the parse (copied to open an inner scope;
// the copies share the generator, so ids stay unique across the stage). At
// evaluation time a Variables holds the root document and one value slot per
// id; evaluation indexes the slots and never looks a name up.
//
// ROOT has the fixed id kRootId; CURRENT, unless a scope rebinds it, resolves
// to ROOT. All of these belong to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "telvo/db/pipeline/document.h"
#include "telvo/db/pipeline/value.h"
#include "telvo/util/unordered_fast_key_table.h"

namespace telvo {

class VariablesIdGenerator {
public:
    using Id = std::uint64_t;
    Id generateId() {
        return _nextId++;
    }
    // The number of ids handed out.
    Id getIdCount() const {
        return _nextId;
    }

private:
    Id _nextId = 0;
};

class Variables {
public:
    using Id = VariablesIdGenerator::Id;
    static constexpr Id kRootId = ~Id(0);

    explicit Variables(std::size_t numVars = 0, const Document& root = Document());

    void setRoot(const Document& root) {
        _root = root;
    }
    void clearRoot() {
        _root = Document();
    }
    const Document& getRoot() const {
        return _root;
    }

    // massert 17199 for ROOT; verify "id < _numVars" for an id out of range.
    void setValue(Id id, const Value& value);
    Value getValue(Id id) const;
    // The slot's document when it holds an Object, else the empty document.
    Document getDocument(Id id) const;

    // Name rules for names that "$let" and "$map" bind (16866 to 16868) and
    // for names read with "$$" (16869 to 16871).
    static void validateNameForUserWrite(StringData name);
    static void validateNameForUserRead(StringData name);

private:
    Document _root;
    std::unique_ptr<Value[]> _rest;
    std::size_t _numVars;
};

class VariablesParseState {
public:
    using Id = Variables::Id;
    explicit VariablesParseState(VariablesIdGenerator* idGenerator)
        : _idGenerator(idGenerator), _variables(20, 0.05) {}

    // A new id for the name in this scope (massert 17275 for ROOT).
    Id defineVariable(StringData name);
    // The id the name stands for here (uassert 17276 when none).
    Id getVariable(StringData name) const;

private:
    VariablesIdGenerator* _idGenerator;  // not owned
    UnorderedFastKeyTable<StringData, std::string, Id> _variables;
};

}  // namespace telvo
