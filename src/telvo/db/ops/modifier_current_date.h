// ModifierCurrentDate: "$currentDate" sets one field to the current time,
// either as a Date ({a: true}, {a: false} or {a: {$type: "date"}}) or as a
// Timestamp from the process's operation-time generator
// ({a: {$type: "timestamp"}}), whatever the field held before. The time is
// taken at apply, once per document; the oplog form is a $set of the path
// with the very value stored, so every replica stores the same time.
//
// A Timestamp is issued and stored under OpTime::generatorMutex(), so each is
// unique and later than every one issued before in this process. Follows the
// ModifierInterface contract; one thread at a time.
#pragma once

#include <memory>

#include "telvo/db/ops/modifier_interface.h"
#include "telvo/db/ops/modifier_target.h"

namespace telvo {

class ModifierCurrentDate : public ModifierInterface {
public:
    ModifierCurrentDate();
    ~ModifierCurrentDate() override;

    Status init(const BSONElement& modExpr, const Options& opts,
                bool* positional = nullptr) override;
    Status prepare(Element root, StringData matchedField, ExecInfo* execInfo) override;
    Status apply() const override;
    Status log(LogBuilder* logBuilder) const override;

private:
    ModifierTarget _target;
    bool _typeIsDate = true;
    // apply records the stored field in it for log.
    std::unique_ptr<LocatedTarget> _preparedState;
};

}  // namespace telvo
