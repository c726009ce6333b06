#include "telvo/db/catalog/write_listeners.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "telvo/db/catalog/collection.h"
#include "telvo/foundation/registered_hook.h"

namespace telvo {
namespace {

struct Registration {
    WriteListenerRank rank;
    WriteListener* listener;
};
using Listeners = std::vector<Registration>;

// Reports walk an immutable list, which a change replaces whole. A replaced
// list is kept for the life of the process, since a report on another
// thread may still be walking it: changes are few (the registrations of
// start-up, and tests) and the lists short.
struct Published {
    std::mutex mutex;
    std::vector<std::unique_ptr<const Listeners>> lists;
};

Published& published() {
    static Published* const lists = new Published;
    return *lists;
}

// Null while no listener was ever added.
constinit RegisteredHook<const Listeners*> currentListeners;

template <class Change>
void changeListeners(Change change) {
    Published& lists = published();
    const std::lock_guard<std::mutex> lock(lists.mutex);
    const Listeners* const current = currentListeners.get();
    auto next = std::make_unique<Listeners>(current ? *current : Listeners());
    change(*next);
    currentListeners.set(next.get());
    lists.lists.push_back(std::move(next));
}

}  // namespace

void addWriteListener(WriteListenerRank rank, WriteListener* listener) {
    changeListeners([&](Listeners& listeners) {
        // After every listener of this rank and the ranks before it.
        const auto later = std::find_if(listeners.begin(), listeners.end(),
                                        [&](const Registration& r) { return r.rank > rank; });
        listeners.insert(later, Registration{rank, listener});
    });
}

void removeWriteListener(WriteListener* listener) {
    changeListeners([&](Listeners& listeners) {
        std::erase_if(listeners, [&](const Registration& r) { return r.listener == listener; });
    });
}

bool writeListenersRead(const char* op, const char* ns) {
    const Listeners* const listeners = currentListeners.get();
    if (!listeners)
        return false;
    return std::any_of(listeners->begin(), listeners->end(),
                       [&](const Registration& r) { return r.listener->readsWrite(op, ns); });
}

void logOp(const char* op,
           const char* ns,
           const BSONObj& obj,
           const BSONObj* o2,
           bool* b,
           bool fromMigrate,
           const BSONObj* fullObj) {
    const Listeners* const listeners = currentListeners.get();
    if (!listeners)
        return;
    const WriteEvent write{op, ns, obj, o2, b, fromMigrate, fullObj};
    for (const Registration& registration : *listeners)
        registration.listener->onWrite(write);
}

void logInsert(Collection* collection,
               const DiskLoc& loc,
               const char* ns,
               const BSONObj& doc,
               bool fromMigrate,
               const BSONObj* fullObj) {
    const Listeners* const listeners = currentListeners.get();
    if (!listeners)
        return;
    const WriteEvent write{"i", ns, doc, nullptr, nullptr, fromMigrate, fullObj};
    for (const Registration& registration : *listeners) {
        if (registration.rank != WriteListenerRank::kOplogWriter) {
            registration.listener->onWrite(write);
            continue;
        }
        try {
            registration.listener->onWrite(write);
        } catch (...) {
            collection->deleteDocument(loc, true, true);
            throw;
        }
    }
}

}  // namespace telvo
