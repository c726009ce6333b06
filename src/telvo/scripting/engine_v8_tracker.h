// WeakObjectTracker<T>: the native objects of one kind whose lifetime follows
// a script object of a scope. track registers a native object with a weak
// handle on its script object; when V8 collects the script object, the native
// object is released. Whatever is still registered when the tracker is
// destroyed is released then (logged at debug level 1).
//
// Natives are held by shared pointers, so that a native another one needs (a
// cursor's connection) lives as long as the one that needs it, whatever
// order the engine collects their script objects in. The tracker's handles
// must be released (by destroying it) while the isolate still exists. Used on
// the scope's thread only, inside its entry sequence.
#pragma once

#include <v8.h>

#include <memory>
#include <set>
#include <typeinfo>

#include "telvo/logger/log.h"

namespace telvo {

template <typename T>
class WeakObjectTracker {
public:
    struct TrackedObject {
        std::shared_ptr<T> native;
        v8::Global<v8::Object> handle;
        WeakObjectTracker* tracker = nullptr;
    };

    WeakObjectTracker() = default;
    WeakObjectTracker(const WeakObjectTracker&) = delete;
    WeakObjectTracker& operator=(const WeakObjectTracker&) = delete;

    ~WeakObjectTracker() {
        if (!_tracked.empty()) {
            LOG(1) << "freeing " << _tracked.size() << " uncollected " << typeid(T).name() << " objects";
        }
        for (TrackedObject* record : _tracked)
            delete record;
    }

    // Registers native with obj; the record stays valid while obj lives.
    TrackedObject* track(v8::Isolate* isolate, v8::Local<v8::Object> obj, std::shared_ptr<T> native) {
        auto* record = new TrackedObject;
        record->native = std::move(native);
        record->tracker = this;
        record->handle.Reset(isolate, obj);
        record->handle.SetWeak(record, collected, v8::WeakCallbackType::kParameter);
        _tracked.insert(record);
        return record;
    }

    std::size_t size() const {
        return _tracked.size();
    }

private:
    static void collected(const v8::WeakCallbackInfo<TrackedObject>& info) {
        TrackedObject* record = info.GetParameter();
        record->handle.Reset();
        record->tracker->_tracked.erase(record);
        delete record;
    }

    std::set<TrackedObject*> _tracked;
};

}  // namespace telvo
