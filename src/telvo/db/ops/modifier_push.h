// ModifierPush: "$push" (PUSH_NORMAL) and "$pushAll" (PUSH_ALL). Adds values to
// an array field, creating the array and any missing objects on its path.
// "$push" adds one value, or with {$each: [...], $position: n, $sort: ...,
// $slice: n} several values at a position, then sorts the whole array and
// trims it, in that order. "$pushAll" adds the members of an array argument.
// Nothing is deduplicated and the modifier never reports a no-op.
//
// The clauses are views into the update document, which must outlive the
// modifier. One thread at a time (ModifierInterface).
#pragma once

#include <cstdint>
#include <limits>
#include <memory>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/field_ref.h"
#include "telvo/db/ops/modifier_interface.h"

namespace telvo {

// A strict less-than over array members. With wholeValue the members compare
// as values (descending when the pattern's first field is negative);
// otherwise each member is seen as a document (a non-document member as
// {"": value}) and compared by the pattern's fields, missing ones as null.
struct SortPatternComparator {
    SortPatternComparator() = default;
    explicit SortPatternComparator(const BSONObj& sortPattern);

    bool operator()(Element lhs, Element rhs) const;

    BSONObj pattern;
    bool wholeValue = true;
};

class ModifierPush : public ModifierInterface {
public:
    enum ModifierPushMode { PUSH_NORMAL = 0, PUSH_ALL = 1 };

    explicit ModifierPush(ModifierPushMode pushMode = PUSH_NORMAL);
    ~ModifierPush() override;

    ModifierPush(const ModifierPush&) = delete;
    ModifierPush& operator=(const ModifierPush&) = delete;

    Status init(const BSONElement& modExpr, const Options& opts,
                bool* positional = nullptr) override;
    Status prepare(Element root, StringData matchedField, ExecInfo* execInfo) override;
    Status apply() const override;
    Status log(LogBuilder* logBuilder) const override;

private:
    struct PreparedState;

    static constexpr std::uint64_t kAppendAtEnd = std::numeric_limits<std::uint64_t>::max();

    Status applySliceAndSort(Element array) const;

    FieldRef _fieldRef;
    std::size_t _posDollar = 0;
    bool _eachMode = false;
    BSONElement _eachArray;
    bool _hasSlice = false;
    std::int64_t _slice = 0;
    bool _hasSort = false;
    std::uint64_t _position = kAppendAtEnd;
    SortPatternComparator _sortComparator;
    ModifierPushMode _pushMode;
    BSONElement _value;
    std::unique_ptr<PreparedState> _preparedState;
};

}  // namespace telvo
