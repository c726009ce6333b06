// BSONDepth: how deep what comes from outside may nest where the code that
// reads it builds a structure of its own with one node, or one call, per
// level: the JSON reader's documents, and the dotted paths of sorts and
// projections, whose parts become nested nodes. Such readers refuse more than
// kMaxParsedDepth levels with a clear error rather than exhaust the call
// stack. The walks that must see a whole document (validation, comparison,
// hashing, copies, the storage checks, path lookups) keep their levels on
// stacks of their own instead and take any depth a document's size allows.
#pragma once

#include <string>

#include "telvo/foundation/error_codes.h"
#include "telvo/foundation/status.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

struct BSONDepth {
    static constexpr int kMaxParsedDepth = 200;

    // OK, or BadValue "<what> paths have at most 200 parts" when the dotted
    // path has more parts than kMaxParsedDepth.
    static Status checkPathDepth(StringData path, StringData what) {
        int parts = 1;
        for (StringData::size_type i = 0; i < path.size(); ++i) {
            if (path[i] == '.' && ++parts > kMaxParsedDepth)
                return Status(ErrorCode::BadValue, what.toString() + " paths have at most " +
                                                       std::to_string(kMaxParsedDepth) + " parts");
        }
        return Status::OK();
    }
};

}  // namespace telvo
