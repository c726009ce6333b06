// newBtreeCursor: a new cursor of a B-tree based access method, owned by the
// caller, set to walk in direction (-1 backwards, anything else forwards)
// and not yet positioned. A method that gives no cursor, or one that is not
// a B-tree cursor, is an internal invariant failure.
#pragma once

#include <memory>

#include "telvo/db/catalog/index_access_method.h"
#include "telvo/db/index/btree_index_cursor.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

inline std::unique_ptr<BtreeIndexCursor> newBtreeCursor(const IndexAccessMethod* iam, int direction) {
    invariant(iam);
    IndexCursor* raw = nullptr;
    const Status status = iam->newCursor(&raw);
    invariant(status.isOK());
    std::unique_ptr<IndexCursor> cursor(raw);
    invariant(cursor);
    auto* btree = dynamic_cast<BtreeIndexCursor*>(cursor.get());
    invariant(btree);
    cursor.release();
    std::unique_ptr<BtreeIndexCursor> result(btree);
    CursorOptions options;
    options.direction = direction == -1 ? -1 : 1;
    const Status optionsStatus = result->setOptions(options);
    invariant(optionsStatus.isOK());
    return result;
}

}  // namespace telvo
