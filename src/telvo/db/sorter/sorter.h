// The external sorter: a generic sorter of (key, value) pairs that keeps
// them in memory up to a budget and, when the caller allows it, spills
// sorted runs to temporary files and merges them back at the end.
//
// This header declares the interfaces (Sorter, SortIteratorInterface), the
// options and the contract a key or value type meets (SorterTraits). The
// template definitions are in sorter_impl.h, which only the translation
// units that instantiate a sorter include.
//
// Ownership: make, done and merge return objects owned by the caller. An
// iterator never depends on the sorter it came from.
// Thread-safety: a sorter or an iterator is driven by one thread at a time
// and takes no locks; what sorters share (the spill-file counter) is atomic.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "telvo/bson/util/builder.h"
#include "telvo/util/buf_reader.h"

namespace telvo {

// The contract of a key or value type. By default the type provides it as
// members: serializeForSorter(BufBuilder&) const, the static
// deserializeForSorter(BufReader&, const DeserializeSettings&),
// memUsageForSorter() const and the nested type DeserializeSettings. Types
// that belong to lower layers (BSONObj, DiskLoc) specialize this template in
// the sorter's own files instead.
template <typename T>
struct SorterTraits {
    using DeserializeSettings = typename T::DeserializeSettings;

    // Appends the object's bytes.
    static void serializeForSorter(const T& value, BufBuilder& buf) {
        value.serializeForSorter(buf);
    }
    // Reads back exactly what serializeForSorter wrote, advancing the reader;
    // the result may refer into the reader's bytes.
    static T deserializeForSorter(BufReader& reader, const DeserializeSettings& settings) {
        return T::deserializeForSorter(reader, settings);
    }
    // The bytes the object is charged while buffered in memory.
    static std::int32_t memUsageForSorter(const T& value) {
        return value.memUsageForSorter();
    }
};

struct SortOptions {
    static constexpr std::uint64_t kDefaultMaxMemoryUsageBytes = 64 * 1024 * 1024;

    // 0 returns every pair, n > 0 only the first n in sort order.
    std::uint64_t limit = 0;
    // Cap on the bytes a sorter holds for its buffered pairs (see memUsed).
    std::uint64_t maxMemoryUsageBytes = kDefaultMaxMemoryUsageBytes;
    // Whether buffered pairs may be spilled to files in tempDir.
    bool extSortAllowed = false;
    // Directory of the spill files; required when extSortAllowed is set.
    std::string tempDir;

    SortOptions& setTempDir(const std::string& dir) {
        tempDir = dir;
        return *this;
    }
};

template <typename Key, typename Value>
class SortIteratorInterface {
public:
    using Data = std::pair<Key, Value>;

    // Whether next would return a pair.
    virtual bool more() = 0;
    // The next pair in order; only after more answered true. A pair may refer
    // into bytes the iterator holds, valid until the next more or next call;
    // a caller that keeps it longer takes an owned copy.
    virtual Data next() = 0;
    virtual ~SortIteratorInterface() = default;

    // A k-way merge of iterators each sorted under comp, stopping after
    // opts.limit pairs (no limit when 0). Equal pairs come out in the order of
    // the inputs in the list. The merge shares the inputs.
    template <typename Comparator>
    static std::unique_ptr<SortIteratorInterface> merge(
        const std::vector<std::shared_ptr<SortIteratorInterface>>& iters,
        const SortOptions& opts,
        const Comparator& comp);
};

template <typename Key, typename Value>
class Sorter {
public:
    using Data = std::pair<Key, Value>;
    using Iterator = SortIteratorInterface<Key, Value>;
    using Settings = std::pair<typename SorterTraits<Key>::DeserializeSettings,
                               typename SorterTraits<Value>::DeserializeSettings>;

    // The sorter for opts.limit: every pair (0), the best one (1) or the best
    // opts.limit pairs. Comparator: a copyable function object over two Data
    // answering negative, zero or positive. Fails with 16947 on a router and
    // with 17149 when extSortAllowed is set without a tempDir.
    template <typename Comparator>
    static std::unique_ptr<Sorter> make(const SortOptions& opts,
                                        const Comparator& comp,
                                        const Settings& settings = Settings());

    // Copies the pair in. May spill; over the budget without extSortAllowed it
    // throws user error 16819 (no limit) or 16820 (top k).
    virtual void add(const Key& key, const Value& value) = 0;
    // False when add would drop a pair with this key at once, whatever its
    // value; true otherwise. A caller whose comparator orders pairs by key
    // alone may then skip making the value of a pair that would be dropped:
    // the sorter ends as if it had been added.
    virtual bool wouldKeep(const Key& key) const {
        (void)key;
        return true;
    }
    // Ends the input and returns the sorted pairs. Called once.
    virtual std::unique_ptr<Iterator> done() = 0;
    virtual ~Sorter() = default;

    // The number of runs spilled to files so far.
    virtual int numFiles() const = 0;
    // The bytes held for buffered pairs: their charges, never less than the
    // pair objects, with the buffer's unused capacity and sort scratch.
    virtual std::uint64_t memUsed() const = 0;
};

}  // namespace telvo
