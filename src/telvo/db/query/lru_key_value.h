// LRUKeyValue: a bounded store from key to owned value that forgets the least
// recently used pair first. Adding, looking up and removing are constant
// time: a hash map from key to the pair's place in a recency list, most
// recently used first.
//
// The store owns its values: it deletes a value when it removes, replaces or
// clears it. A value pushed out by add is handed back to the caller instead.
// It takes no lock; its owner serializes every call.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <unordered_map>
#include <utility>

#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/status.h"

namespace telvo {

template <class K, class V, class Hash = std::hash<K>>
class LRUKeyValue {
public:
    explicit LRUKeyValue(uint64_t maxSize) : _maxSize(maxSize) {}

    LRUKeyValue(const LRUKeyValue&) = delete;
    LRUKeyValue& operator=(const LRUKeyValue&) = delete;

    // Stores value under key as the most recently used pair, deleting the
    // value the key held before. When the store then holds more than its
    // maximum, the least recently used value is removed and returned; a
    // replacement never evicts.
    std::unique_ptr<V> add(const K& key, std::unique_ptr<V> value) {
        auto present = _keyIndex.find(key);
        if (present != _keyIndex.end()) {
            _lruList.erase(present->second);
            _keyIndex.erase(present);
            --_currentSize;
        }

        _lruList.emplace_front(key, std::move(value));
        _keyIndex[key] = _lruList.begin();
        ++_currentSize;

        if (_currentSize <= _maxSize)
            return nullptr;

        auto last = std::prev(_lruList.end());
        std::unique_ptr<V> evictedEntry = std::move(last->second);
        invariant(evictedEntry);
        _keyIndex.erase(last->first);
        _lruList.erase(last);
        --_currentSize;
        invariant(_currentSize == _maxSize);
        return evictedEntry;
    }

    // Makes the pair of key the most recently used one and points *valueOut
    // at its value, which the store keeps owning. NoSuchKey when absent.
    Status get(const K& key, V** valueOut) {
        auto found = _keyIndex.find(key);
        if (found == _keyIndex.end())
            return Status(ErrorCode::NoSuchKey, kNoSuchKey);
        _lruList.splice(_lruList.begin(), _lruList, found->second);
        *valueOut = _lruList.front().second.get();
        return Status::OK();
    }

    // Deletes the pair of key; BadValue when absent.
    Status remove(const K& key) {
        auto found = _keyIndex.find(key);
        if (found == _keyIndex.end())
            return Status(ErrorCode::BadValue, kNoSuchKey);
        _lruList.erase(found->second);
        _keyIndex.erase(found);
        --_currentSize;
        return Status::OK();
    }

    void clear() {
        _lruList.clear();
        _keyIndex.clear();
        _currentSize = 0;
    }

    uint64_t size() const {
        return _currentSize;
    }

    // The pairs, most recently used first; iterating changes no recency.
    using KVList = std::list<std::pair<K, std::unique_ptr<V>>>;
    using const_iterator = typename KVList::const_iterator;
    const_iterator begin() const {
        return _lruList.begin();
    }
    const_iterator end() const {
        return _lruList.end();
    }

private:
    static constexpr const char* kNoSuchKey = "no such key in LRU key-value store";

    const uint64_t _maxSize;
    uint64_t _currentSize = 0;
    KVList _lruList;
    std::unordered_map<K, typename KVList::iterator, Hash> _keyIndex;
};

}  // namespace telvo
