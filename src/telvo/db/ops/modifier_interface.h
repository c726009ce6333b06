// ModifierInterface: what every update operator implements. An update such as
// {$inc: {a: 1}, $set: {b.c: 2}} runs as one modifier per operator and target
// field. The calling contract, one document at a time:
//   1. init once, first; a failed init leaves the modifier unusable.
//   2. prepare with the document's root, the position the query matched (as
//      decimal text, empty when none) and a fresh ExecInfo; prepare never
//      changes the document and discards the previous prepared state.
//   3. apply at most once after a successful prepare, only when ExecInfo
//      reported no no-op; it changes the document of the last prepare.
//   4. log after prepare (and apply) when the oplog form is wanted; it is
//      called for no-ops too and describes the document as it now is.
// Bad input never throws: every failure is a returned Status. Modifiers that
// keep their modExpr view need the update document to outlive them, unchanged.
// A modifier holds per-document state and is used by one thread at a time.
#pragma once

#include <cstddef>

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/mutable/element.h"
#include "telvo/foundation/status.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

class FieldRef;
class LogBuilder;

class ModifierInterface {
public:
    virtual ~ModifierInterface() = default;

    struct Options;
    struct ExecInfo;

    // modExpr is one element of the operator's sub-document: its field name
    // is the target path, its value the argument. *positional, when given, is
    // set to whether the path has a "$" part.
    virtual Status init(const BSONElement& modExpr, const Options& opts,
                        bool* positional = nullptr) = 0;

    virtual Status prepare(Element root, StringData matchedField, ExecInfo* execInfo) = 0;

    virtual Status apply() const = 0;

    virtual Status log(LogBuilder* logBuilder) const = 0;
};

struct ModifierInterface::Options {
    // The update comes from the replication stream: $set then tolerates a
    // path blocked by a value that is not a container.
    bool fromReplication = false;
    bool enforceOkForStorage = true;
};

// When a modifier applies: only on upsert inserts, only to existing documents,
// or always.
enum class UpdateContext { INSERT_CONTEXT = 0, UPDATE_CONTEXT = 1, ANY_CONTEXT = 2 };

struct ModifierInterface::ExecInfo {
    static constexpr std::size_t MAX_NUM_FIELDS = 2;

    // The paths this modifier changes in this document (slot 1 only for a
    // second path, as a rename's destination); a null slot ends the list.
    // They point at the modifier's own paths and last until its next prepare
    // or its destruction.
    const FieldRef* fieldRef[MAX_NUM_FIELDS] = {nullptr, nullptr};
    // Applying would leave the document unchanged: apply is not called.
    bool noOp = false;
    UpdateContext context = UpdateContext::ANY_CONTEXT;
};

}  // namespace telvo
