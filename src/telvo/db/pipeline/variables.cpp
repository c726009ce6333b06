/*
 * Resolves variable names to numeric ids during parsing and stores the values under those ids at
 * run time. VariablesParseState takes a new id from its generator for each definition, and
 * Variables keeps one slot per id in an array whose size is fixed at construction. ROOT stands
 * apart: its reserved id is answered from the root document and never touches the array.
 */
#include "telvo/db/pipeline/variables.h"

#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// Bytes from 0x80 up let UTF-8 names through. Callers cast to unsigned char first, since a signed
// char would be negative there and fail the test.
bool isVariableLetterOrHighByte(unsigned char c, bool upperAllowed) {
    return (c >= 'a' && c <= 'z') || (upperAllowed && c >= 'A' && c <= 'Z') || c >= 0x80;
}

bool isVariableNameByte(unsigned char c) {
    return isVariableLetterOrHighByte(c, true) || (c >= '0' && c <= '9') || c == '_';
}

void validateVariableName(StringData name, int emptyCode, int firstCode, int otherCode, bool upperFirst,
                          const char* firstText) {
    // Checked first so that an empty name reports its own code and not the one for a bad first
    // character.
    uassert(emptyCode, "empty variable names are not allowed", !name.empty());
    const std::string text = name.toString();
    uassert(firstCode, "'" + text + "' starts with an invalid character for " + firstText,
            isVariableLetterOrHighByte(static_cast<unsigned char>(text[0]), upperFirst));
    for (std::size_t i = 1; i < text.size(); ++i) {
        uassert(otherCode,
                "'" + text + "' contains an invalid character for a variable name: '" + text[i] + "'",
                isVariableNameByte(static_cast<unsigned char>(text[i])));
    }
}

}  // namespace

Variables::Variables(std::size_t numVars, const Document& root)
    : _root(root), _rest(numVars ? new Value[numVars] : nullptr), _numVars(numVars) {}

void Variables::setValue(Id id, const Value& value) {
    // Must precede the range check, since the root id has no slot.
    massert(17199, "can't use Variables::setValue to set ROOT", id != kRootId);
    verify(id < _numVars);
    _rest[id] = value;
}

Value Variables::getValue(Id id) const {
    if (id == kRootId)
        return Value(_root);
    verify(id < _numVars);
    return _rest[id];
}

Document Variables::getDocument(Id id) const {
    if (id == kRootId)
        return _root;
    verify(id < _numVars);
    const Value& value = _rest[id];
    // A value of another type reads as an empty document, not as an error.
    return value.getType() == Object ? value.getDocument() : Document();
}

void Variables::validateNameForUserWrite(StringData name) {
    // The rule below demands a lower-case first letter, so CURRENT has to be let through before
    // it.
    if (name == StringData("CURRENT"))
        return;
    validateVariableName(name, 16866, 16867, 16868, false, "a user variable name");
}

void Variables::validateNameForUserRead(StringData name) {
    validateVariableName(name, 16869, 16870, 16871, true, "a variable name");
}

VariablesParseState::Id VariablesParseState::defineVariable(StringData name) {
    massert(17275, "Can't redefine ROOT", name != StringData("ROOT"));
    const Id id = _idGenerator->generateId();
    // Defining a name again replaces the id that later lookups find.
    _variables[name] = id;
    return id;
}

VariablesParseState::Id VariablesParseState::getVariable(StringData name) const {
    // Definitions are searched first, so a defined CURRENT hides the fallback to the root.
    const auto it = _variables.find(name);
    if (it != _variables.end())
        return it->second;
    if (name == StringData("ROOT") || name == StringData("CURRENT"))
        return Variables::kRootId;
    uassertFailed(17276, "Use of undefined variable: " + name.toString());
}

}  // namespace telvo
