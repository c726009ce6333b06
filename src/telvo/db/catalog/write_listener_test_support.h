// ScopedWriteListener<Listener>: a Listener, made for the object's lifetime
// and registered as a write listener in the given list (of the listeners
// that may refuse a write, as the oplog writer, by default), reachable
// through -> for the test to inspect.
// RecordingWriteListener: a listener that keeps every write it is told,
// with owned copies of the documents; it reads every write unless readNs
// names the one namespace it reads. For tests only; one thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/catalog/write_listeners.h"

namespace telvo::unittest {

enum class WriteListenerList {
    kMayRefuse,
    kObserves,
};

template <class Listener>
class ScopedWriteListener {
public:
    explicit ScopedWriteListener(WriteListenerList list = WriteListenerList::kMayRefuse) {
        if (list == WriteListenerList::kMayRefuse)
            addRefusingWriteListener(_listener.get());
        else
            addObservingWriteListener(_listener.get());
    }
    ScopedWriteListener(const ScopedWriteListener&) = delete;
    ScopedWriteListener& operator=(const ScopedWriteListener&) = delete;
    ~ScopedWriteListener() {
        removeWriteListener(_listener.get());
    }

    Listener* operator->() const {
        return _listener.get();
    }

private:
    const std::unique_ptr<Listener> _listener = std::make_unique<Listener>();
};

struct RecordingWriteListener : WriteListener {
    struct Entry {
        std::string op;
        std::string ns;
        BSONObj obj;
        bool hasO2;
        std::optional<bool> b;
        bool fromMigrate;
        // The selection of an update (empty without one) and the document
        // after it (empty when not given).
        BSONObj o2;
        BSONObj fullObj;
    };

    bool readsWrite(WriteOpType op, const char* ns) const override {
        (void)op;
        return readNs.empty() || readNs == ns;
    }

    void onWrite(const WriteEvent& write) override {
        entries.push_back({writeOpName(write.op), write.ns, write.obj.getOwned(), write.o2 != nullptr, write.b,
                           write.fromMigrate,
                           write.o2 ? write.o2->getOwned() : BSONObj(),
                           write.fullObj ? write.fullObj->getOwned() : BSONObj()});
    }

    std::vector<Entry> entries;
    std::string readNs;
};

}  // namespace telvo::unittest
