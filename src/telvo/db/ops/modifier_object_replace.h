// ModifierObjectReplace: whole-document replacement. The matched document's
// content is replaced by the replacement document, keeping only the
// document's own _id (in its old position, with its own type); an _id in the
// replacement must compare equal to it. The oplog form is the replacement
// itself. It has no target path and registers none.
//
// init takes an element whose value is the whole replacement document and
// keeps a private copy of its bytes, in which empty top-level Timestamp
// fields (not "_id") get a fresh operation time. One thread at a time.
#pragma once

#include <memory>

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/db/ops/modifier_interface.h"

namespace telvo {

class ModifierObjectReplace : public ModifierInterface {
public:
    ModifierObjectReplace();
    ~ModifierObjectReplace() override;

    Status init(const BSONElement& modExpr, const Options& opts,
                bool* positional = nullptr) override;
    Status prepare(Element root, StringData matchedField, ExecInfo* execInfo) override;
    Status apply() const override;
    Status log(LogBuilder* logBuilder) const override;

private:
    struct PreparedState;

    BSONObj _val;
    std::unique_ptr<PreparedState> _preparedState;
};

}  // namespace telvo
