// OplogApplier: how the applyOps command applies one operation written in
// the oplog entry format to the local databases. Replication registers its
// applier at start-up (see HookSlot); the methods of this class are the
// behaviour of a process that has none, which applies nothing and refuses
// every operation. Called under the global write lock, in a context on the
// operation's namespace.
#pragma once

#include <memory>
#include <utility>

#include "telvo/bson/bsonobj.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/hook_slot.h"

namespace telvo {

class OplogApplier {
public:
    static constexpr int kNoApplierCode = 17300;

    virtual ~OplogApplier() = default;

    // Applies one insert, update, delete, command or no-op entry; true when
    // an update found no document and was not turned into an upsert
    // (convertUpdateToUpsert turns every update into one). A malformed entry
    // throws.
    virtual bool applyOperation(const BSONObj& op, bool fromRepl, bool convertUpdateToUpsert) {
        (void)op;
        (void)fromRepl;
        (void)convertUpdateToUpsert;
        uassertFailed(kNoApplierCode, "no oplog applier in this process");
    }
};

inline OplogApplier& oplogApplier() {
    return hookSlot<OplogApplier>().get();
}

inline std::unique_ptr<OplogApplier> setOplogApplier(std::unique_ptr<OplogApplier> applier) {
    return hookSlot<OplogApplier>().set(std::move(applier));
}

}  // namespace telvo
