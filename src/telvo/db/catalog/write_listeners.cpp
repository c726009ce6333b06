#include "telvo/db/catalog/write_listeners.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "telvo/db/catalog/collection.h"
#include "telvo/db/namespace_name.h"
#include "telvo/foundation/registered_hook.h"
#include "telvo/foundation/same_bytes.h"

namespace telvo {
namespace {

struct Registration {
    bool mayRefuse;
    WriteListener* listener;
};
// The two lists as one sequence: the listeners that may refuse a write,
// then the observers, each in the order they were added.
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

void addWriteListener(bool mayRefuse, WriteListener* listener) {
    changeListeners([&](Listeners& listeners) {
        // A refusing listener goes before the first observer; an observer
        // last.
        const auto later = mayRefuse ? std::find_if(listeners.begin(), listeners.end(),
                                                    [](const Registration& r) { return !r.mayRefuse; })
                                     : listeners.end();
        listeners.insert(later, Registration{mayRefuse, listener});
    });
}

}  // namespace

const char* writeOpName(WriteOpType op) {
    switch (op) {
        case WriteOpType::kInsert:
            return "i";
        case WriteOpType::kUpdate:
            return "u";
        case WriteOpType::kDelete:
            return "d";
        case WriteOpType::kCommand:
            return "c";
        case WriteOpType::kNoOp:
            return "n";
    }
    return "n";
}

void addRefusingWriteListener(WriteListener* listener) {
    addWriteListener(true, listener);
}

void addObservingWriteListener(WriteListener* listener) {
    addWriteListener(false, listener);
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
    // The namespace, NUL terminated, and its length: no NUL comes before.
    char ns[NamespaceName::MaxNsLen] = {};
    std::size_t length = 0;
    std::vector<Registration> chosen;
    // Its listeners are being told of a write: a write they report
    // meanwhile leaves the choice as it is.
    bool telling = false;
};

// The thread's choice for the namespace it wrote last, since each write of
// a batch asks for the same one.
DocumentWriteListeners& lastDocumentWriteListeners() {
    thread_local DocumentWriteListeners last;
    return last;
}

// Makes last the choice for ns, of length bytes before its NUL, from
// listeners; null when ns is too long to keep. Out of line: a batch makes
// its choice once, and its statements find it kept.
[[gnu::noinline]] DocumentWriteListeners* chooseDocumentWriteListeners(DocumentWriteListeners& last,
                                                                       const Listeners* listeners,
                                                                       const char* ns,
                                                                       std::size_t length) {
    if (length >= sizeof(last.ns))
        return nullptr;
    last.from = nullptr;
    last.chosen.clear();
    for (const Registration& registration : *listeners) {
        if (registration.listener->readsDocumentWritesTo(ns))
            last.chosen.push_back(registration);
    }
    std::memcpy(last.ns, ns, length + 1);
    last.length = length;
    last.from = listeners;
    return &last;
}

// The thread's choice for ns; when it was made from another list or for
// another namespace, it is made again for ns from listeners. Null while it
// is being told of a write, or when ns is too long to keep: every
// registered listener is then asked and told.
DocumentWriteListeners* documentWriteListeners(const Listeners* listeners, const char* ns) {
    DocumentWriteListeners& last = lastDocumentWriteListeners();
    if (last.telling)
        return nullptr;
    if (last.from == listeners && std::strcmp(last.ns, ns) == 0)
        return &last;
    return chooseDocumentWriteListeners(last, listeners, ns, std::strlen(ns));
}

// The same choice for the namespace ns.c_str() names, found without a
// search for its end when it is the one kept: the kept name holds no NUL,
// so a text of its length and bytes names it. A text holding a NUL names
// its bytes before the NUL, and is never the kept name. Inside its caller's
// frame: it is asked for every statement of a batch.
[[gnu::always_inline]] inline DocumentWriteListeners* documentWriteListeners(const Listeners* listeners,
                                                                             const std::string& ns) {
    DocumentWriteListeners& last = lastDocumentWriteListeners();
    if (last.telling)
        return nullptr;
    if (last.from == listeners && last.length == ns.size() && sameBytes(last.ns, ns.data(), ns.size()))
        return &last;
    return chooseDocumentWriteListeners(last, listeners, ns.c_str(), std::strlen(ns.c_str()));
}

const char* cString(const char* ns) {
    return ns;
}

const char* cString(const std::string& ns) {
    return ns.c_str();
}

// Calls tell(begin, end) with the registrations a document write to ns is
// reported to: the thread's choice for ns, which stays as it is meanwhile,
// or every registered listener when there is none.
template <class Namespace, class Tell>
void tellOfDocumentWrite(const Listeners* listeners, const Namespace& ns, Tell tell) {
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

// Tells each registration in [begin, end) of the write, in order; when a
// refusing listener refuses it, undo takes it back before the refusal
// passes on.
void tellUndoing(const Registration* begin, const Registration* end, const WriteEvent& write,
                 const WriteUndo& undo) {
    for (const Registration* registration = begin; registration != end; ++registration) {
        if (!registration->mayRefuse) {
            registration->listener->onWrite(write);
            continue;
        }
        try {
            registration->listener->onWrite(write);
        } catch (...) {
            undo.undo();
            throw;
        }
    }
}

// Whether any listener reads a write of op on ns, the namespace ns names:
// a document write's question goes to the thread's choice for it.
template <class Namespace>
bool listenersRead(WriteOpType op, const Namespace& ns) {
    const Listeners* const listeners = currentListeners.get();
    if (!listeners)
        return false;
    const char* const nsText = cString(ns);
    // A plain walk, in order: the lists hold a few registrations, fewer than
    // the library's unrolled search is made for.
    const auto anyReads = [&](const Listeners& registrations) {
        for (const Registration& registration : registrations) {
            if (registration.listener->readsWrite(op, nsText))
                return true;
        }
        return false;
    };
    if (isDocumentWrite(op)) {
        if (const DocumentWriteListeners* const choice = documentWriteListeners(listeners, ns))
            return anyReads(choice->chosen);
    }
    return anyReads(*listeners);
}

}  // namespace

bool writeListenersRead(WriteOpType op, const char* ns) {
    return listenersRead(op, ns);
}

// Flattened: its every direct call but the choice's remaking runs in its
// frame, for it is asked on every statement of a batch.
[[gnu::flatten]] bool writeListenersRead(WriteOpType op, const std::string& ns) {
    return listenersRead(op, ns);
}

void checkWriteListenersAccept(WriteOpType op, const char* ns) {
    const Listeners* const listeners = currentListeners.get();
    if (!listeners)
        return;
    for (const Registration& registration : *listeners) {
        if (!registration.mayRefuse)
            break;
        registration.listener->checkAccepts(op, ns);
    }
}

void logOp(WriteOpType op,
           const char* ns,
           const BSONObj& obj,
           const BSONObj* o2,
           std::optional<bool> b,
           bool fromMigrate,
           const BSONObj* fullObj,
           const WriteUndo* undo) {
    const Listeners* const listeners = currentListeners.get();
    if (!listeners)
        return;
    const WriteEvent write{op, ns, obj, o2, b, fromMigrate, fullObj};
    const auto tell = [&](const Registration* begin, const Registration* end) {
        if (undo) {
            tellUndoing(begin, end, write, *undo);
            return;
        }
        for (const Registration* registration = begin; registration != end; ++registration)
            registration->listener->onWrite(write);
    };
    if (isDocumentWrite(op))
        tellOfDocumentWrite(listeners, ns, tell);
    else
        tell(listeners->data(), listeners->data() + listeners->size());
}

namespace {

// Reports the insert of doc at loc in collection to the listeners of a
// document write to the namespace ns names.
template <class Namespace>
void reportInsert(Collection* collection,
                  const DiskLoc& loc,
                  const Namespace& ns,
                  const BSONObj& doc,
                  bool fromMigrate,
                  const BSONObj* fullObj) {
    const Listeners* const listeners = currentListeners.get();
    if (!listeners)
        return;
    const WriteEvent write{WriteOpType::kInsert, cString(ns), doc, nullptr, std::nullopt, fromMigrate, fullObj};
    const WriteUndoBy deleteAgain([&] { collection->deleteDocument(loc, true, true); });
    tellOfDocumentWrite(listeners, ns, [&](const Registration* begin, const Registration* end) {
        tellUndoing(begin, end, write, deleteAgain);
    });
}

}  // namespace

void logInsert(Collection* collection,
               const DiskLoc& loc,
               const char* ns,
               const BSONObj& doc,
               bool fromMigrate,
               const BSONObj* fullObj) {
    reportInsert(collection, loc, ns, doc, fromMigrate, fullObj);
}

void logInsert(Collection* collection,
               const DiskLoc& loc,
               const std::string& ns,
               const BSONObj& doc,
               bool fromMigrate,
               const BSONObj* fullObj) {
    reportInsert(collection, loc, ns, doc, fromMigrate, fullObj);
}

}  // namespace telvo
