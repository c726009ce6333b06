// Test types for the sorter: an int key that meets the sorter contract
// through members (the default SorterTraits), an int value that records the
// order pairs were added in, and comparators over them. For tests only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "telvo/util/options/server_options.h"
#include "telvo/db/sorter/sorter_impl.h"

namespace telvo::sortertest {

struct IntWrapper {
    struct DeserializeSettings {};

    IntWrapper(int v = 0) : value(v) {}  // NOLINT: implicit, for readable tables

    void serializeForSorter(BufBuilder& buf) const {
        buf.putNumber(value);
    }
    static IntWrapper deserializeForSorter(BufReader& reader, const DeserializeSettings&) {
        return IntWrapper(reader.read<int>());
    }
    std::int32_t memUsageForSorter() const {
        return sizeof(int);
    }

    int value;
};

using IntPair = std::pair<IntWrapper, IntWrapper>;
using IntIterator = SortIteratorInterface<IntWrapper, IntWrapper>;
using IntSorter = Sorter<IntWrapper, IntWrapper>;

// Orders by key only, so that the value can show the order of adding.
struct KeyOnlyComparator {
    int operator()(const IntPair& a, const IntPair& b) const {
        return a.first.value < b.first.value ? -1 : (a.first.value > b.first.value ? 1 : 0);
    }
};

// Drains an iterator into (key, value) pairs of plain ints.
inline std::vector<std::pair<int, int>> drain(IntIterator& it) {
    std::vector<std::pair<int, int>> out;
    while (it.more()) {
        const IntPair data = it.next();
        out.emplace_back(data.first.value, data.second.value);
    }
    return out;
}

// An iterator over a fixed list, for merges over inputs that are not files.
inline std::shared_ptr<IntIterator> listIterator(const std::vector<std::pair<int, int>>& pairs) {
    std::vector<IntPair> data;
    for (const auto& [key, value] : pairs)
        data.emplace_back(key, value);
    return std::make_shared<sorter::InMemIterator<IntWrapper, IntWrapper>>(data);
}

// Makes the process look like the sharding router while it exists.
class RouterScope {
public:
    RouterScope() : _saved(serverGlobalParams.binaryName) {
        serverGlobalParams.binaryName = "telvos";
    }
    ~RouterScope() {
        serverGlobalParams.binaryName = _saved;
    }
    RouterScope(const RouterScope&) = delete;
    RouterScope& operator=(const RouterScope&) = delete;

private:
    std::string _saved;
};

}  // namespace telvo::sortertest
