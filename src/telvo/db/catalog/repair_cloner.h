// RepairCloner: how database repair copies a database from this server into
// the repair directory. The cloner lives above the catalog; it registers its
// implementation at start-up (see HookSlot). The default, for a process
// without it, refuses with an error text. Called on the repair's thread
// under the global write lock, with the target context open on the repair
// path.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "telvo/db/catalog/client_context.h"
#include "telvo/foundation/hook_slot.h"

namespace telvo {

class RepairCloner {
public:
    virtual ~RepairCloner() = default;
    // Copies dbName from this server into the context's database; false
    // with errmsg when it failed.
    virtual bool cloneForRepair(Client::Context& target, const std::string& dbName, std::string& errmsg) {
        (void)target;
        (void)dbName;
        errmsg = "cannot repair " + dbName + ": no cloner in this process";
        return false;
    }
};

inline RepairCloner& repairCloner() {
    return hookSlot<RepairCloner>().get();
}

inline std::unique_ptr<RepairCloner> setRepairCloner(std::unique_ptr<RepairCloner> cloner) {
    return hookSlot<RepairCloner>().set(std::move(cloner));
}

}  // namespace telvo
