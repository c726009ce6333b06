// ModifierPull: "$pull". Removes from an array field every member equal to a
// value, or every member that satisfies a condition. A document argument
// whose first field is a query operator ({$gte: 5}) and a regular expression
// are matched against each member's whole value; any other document is a
// query on the fields of the embedded-document members; every other argument
// is compared by value. A missing field is a no-op; a field that is not an
// array is an error. The oplog form rewrites the whole array, or unsets the
// path when the field does not exist.
//
// The argument is a view into the update document, which must outlive the
// modifier. One thread at a time (ModifierInterface).
#pragma once

#include <memory>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/field_ref.h"
#include "telvo/db/ops/modifier_interface.h"

namespace telvo {

class MatchExpression;

class ModifierPull : public ModifierInterface {
public:
    ModifierPull();
    ~ModifierPull() override;

    ModifierPull(const ModifierPull&) = delete;
    ModifierPull& operator=(const ModifierPull&) = delete;

    Status init(const BSONElement& modExpr, const Options& opts,
                bool* positional = nullptr) override;
    Status prepare(Element root, StringData matchedField, ExecInfo* execInfo) override;
    Status apply() const override;
    Status log(LogBuilder* logBuilder) const override;

private:
    struct PreparedState;

    bool memberMatches(Element member) const;

    FieldRef _fieldRef;
    std::size_t _posDollar = 0;
    BSONElement _argument;
    BSONObj _queryDoc;
    std::unique_ptr<MatchExpression> _matchExpr;
    // The expression matches {"": member} rather than the member's fields.
    bool _matchWholeValue = false;
    std::unique_ptr<PreparedState> _preparedState;
};

}  // namespace telvo
