#include "telvo/db/catalog/write_listeners.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "telvo/db/catalog/collection.h"
#include "telvo/db/namespace_name.h"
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

namespace {

// The registrations of one list that may read document writes to one
// namespace (readsDocumentWritesTo), in the list's order.
struct DocumentWriteListeners {
    // The list they were chosen from.
    const Listeners* from = nullptr;
    // The namespace, NUL terminated.
    char ns[NamespaceName::MaxNsLen] = {};
    std::vector<Registration> chosen;
    // Its listeners are being told of a write: a write they report
    // meanwhile leaves the choice as it is.
    bool telling = false;
};

// The thread's choice for the namespace it wrote last, since each write of
// a batch asks for the same one; when it was made from another list or for
// another namespace, it is made again for ns from listeners. Null while it
// is being told of a write, or when ns is too long to keep: every
// registered listener is then asked and told.
DocumentWriteListeners* documentWriteListeners(const Listeners* listeners, const char* ns) {
    thread_local DocumentWriteListeners last;
    if (last.telling)
        return nullptr;
    if (last.from == listeners && std::strcmp(last.ns, ns) == 0)
        return &last;
    const std::size_t length = std::strlen(ns);
    if (length >= sizeof(last.ns))
        return nullptr;
    last.from = nullptr;
    last.chosen.clear();
    for (const Registration& registration : *listeners) {
        if (registration.listener->readsDocumentWritesTo(ns))
            last.chosen.push_back(registration);
    }
    std::memcpy(last.ns, ns, length + 1);
    last.from = listeners;
    return &last;
}

bool isDocumentWrite(const char* op) {
    return (op[0] == 'i' || op[0] == 'u' || op[0] == 'd') && op[1] == '\0';
}

// Calls tell(begin, end) with the registrations a document write to ns is
// reported to: the thread's choice for ns, which stays as it is meanwhile,
// or every registered listener when there is none.
template <class Tell>
void tellOfDocumentWrite(const Listeners* listeners, const char* ns, Tell tell) {
    DocumentWriteListeners* const choice = documentWriteListeners(listeners, ns);
    if (!choice) {
        tell(listeners->data(), listeners->data() + listeners->size());
        return;
    }
    struct Telling {
        explicit Telling(DocumentWriteListeners* told) : choice(told) {
            choice->telling = true;
        }
        ~Telling() {
            choice->telling = false;
        }
        DocumentWriteListeners* const choice;
    } telling(choice);
    tell(choice->chosen.data(), choice->chosen.data() + choice->chosen.size());
}

// Tells each registration in [begin, end) of the insert at loc, in order;
// when a listener of the oplog writer's rank refuses it, the record is
// deleted before the refusal passes on.
void tellOfInsert(const Registration* begin, const Registration* end, const WriteEvent& write,
                  Collection* collection, const DiskLoc& loc) {
    for (const Registration* registration = begin; registration != end; ++registration) {
        if (registration->rank != WriteListenerRank::kOplogWriter) {
            registration->listener->onWrite(write);
            continue;
        }
        try {
            registration->listener->onWrite(write);
        } catch (...) {
            collection->deleteDocument(loc, true, true);
            throw;
        }
    }
}

}  // namespace

bool writeListenersRead(const char* op, const char* ns) {
    const Listeners* const listeners = currentListeners.get();
    if (!listeners)
        return false;
    const auto reads = [&](const Registration& r) { return r.listener->readsWrite(op, ns); };
    if (isDocumentWrite(op)) {
        if (const DocumentWriteListeners* const choice = documentWriteListeners(listeners, ns))
            return std::any_of(choice->chosen.begin(), choice->chosen.end(), reads);
    }
    return std::any_of(listeners->begin(), listeners->end(), reads);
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
    const auto tell = [&](const Registration* begin, const Registration* end) {
        for (const Registration* registration = begin; registration != end; ++registration)
            registration->listener->onWrite(write);
    };
    if (isDocumentWrite(op))
        tellOfDocumentWrite(listeners, ns, tell);
    else
        tell(listeners->data(), listeners->data() + listeners->size());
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
    tellOfDocumentWrite(listeners, ns, [&](const Registration* begin, const Registration* end) {
        tellOfInsert(begin, end, write, collection, loc);
    });
}

}  // namespace telvo
