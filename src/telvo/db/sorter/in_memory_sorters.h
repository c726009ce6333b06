// The three sorters behind Sorter::make and the in-memory iterator they
// return when nothing was spilled:
//   NoLimitSorter  (limit 0): buffers, spills stably sorted runs over budget;
//   LimitOneSorter (limit 1): keeps the single best pair, never spills;
//   TopKSorter     (limit k): keeps the best k as a heap and learns from each
//                  spilled run a cutoff that rejects later pairs cheaply.
// Equal pairs keep the order of adding, within a run and across runs,
// except where TopKSorter heap-sorts a full heap.
//
// The budget caps what the spilling sorters hold, counted honestly: memUsed
// is each buffered pair's charge (never less than the size of the pair
// object), the buffers' unused capacity, and, for the no-limit sorter, room
// for its sort's scratch. A sorter spills, or refuses with its user error,
// at the add whose pair takes that count over the budget.
//
// Ownership: each sorter owns copies of the pairs, the options and the
// comparator; done hands its pairs over to an iterator that does not depend
// on the sorter.
// Thread-safety: one thread drives a sorter; no locks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "telvo/db/sorter/merge_iterator.h"
#include "telvo/db/sorter/pair_buffer.h"
#include "telvo/db/sorter/sorter.h"
#include "telvo/db/sorter/spill_file.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace sorter {

// The user error text when the budget is exceeded without extSortAllowed.
std::string memoryLimitExceededMessage(std::uint64_t maxMemoryUsageBytes);

// Hands out pairs it holds, front to back: none, one, a copy of a sequence,
// or a vector it takes over.
template <typename Key, typename Value>
class InMemIterator final : public SortIteratorInterface<Key, Value> {
public:
    using Data = std::pair<Key, Value>;

    InMemIterator() = default;
    explicit InMemIterator(const Data& singleValue) : _data(1, singleValue) {}
    explicit InMemIterator(std::vector<Data>&& input) : _data(std::move(input)) {}
    template <typename Container>
    explicit InMemIterator(const Container& input) : _data(input.begin(), input.end()) {}

    bool more() override {
        return _next < _data.size();
    }
    Data next() override {
        return std::move(_data[_next++]);
    }

private:
    std::vector<Data> _data;
    std::size_t _next = 0;
};

// What the two spilling sorters share: options, comparator, settings, the
// budget test and the list of spilled runs.
template <typename Key, typename Value, typename Comparator>
class SpillingSorterBase : public Sorter<Key, Value> {
public:
    using Data = std::pair<Key, Value>;
    using Iterator = SortIteratorInterface<Key, Value>;
    using Settings = typename Sorter<Key, Value>::Settings;

    int numFiles() const override {
        return static_cast<int>(_runs.size());
    }

protected:
    SpillingSorterBase(const SortOptions& opts, const Comparator& comp, const Settings& settings)
        : _comp(comp), _settings(settings), _opts(opts) {}

    bool less(const Data& a, const Data& b) const {
        return _comp(a, b) < 0;
    }
    auto lessThan() const {
        return [this](const Data& a, const Data& b) { return less(a, b); };
    }
    bool overBudget(std::uint64_t heldBytes) const {
        return heldBytes > _opts.maxMemoryUsageBytes;
    }

    // Writes what an iterator over sorted pairs hands out as one run.
    template <typename SortedIterator>
    void spillSorted(SortedIterator& sorted) {
        SpillFileWriter<Key, Value> writer(_opts, _settings);
        while (sorted.more()) {
            const Data data = sorted.next();
            writer.addSorted(data.first, data.second);
        }
        _runs.push_back(std::shared_ptr<Iterator>(writer.done()));
    }
    // Over the budget without extSortAllowed the sort is refused with the
    // sorter's own user error code.
    void checkSpillAllowed(int errorCode) const {
        uassert(errorCode, memoryLimitExceededMessage(_opts.maxMemoryUsageBytes), _opts.extSortAllowed);
    }

    std::unique_ptr<Iterator> mergeRuns() const {
        return Iterator::merge(_runs, _opts, _comp);
    }

    const Comparator _comp;
    const Settings _settings;
    const SortOptions _opts;
    std::vector<std::shared_ptr<Iterator>> _runs;
};

template <typename Key, typename Value, typename Comparator>
class NoLimitSorter final : public SpillingSorterBase<Key, Value, Comparator> {
    using Base = SpillingSorterBase<Key, Value, Comparator>;

public:
    using Data = typename Base::Data;
    using Iterator = typename Base::Iterator;

    NoLimitSorter(const SortOptions& opts, const Comparator& comp, const typename Base::Settings& settings)
        : Base(opts, comp, settings), _buffer(opts.maxMemoryUsageBytes) {
        verify(this->_opts.limit == 0);
    }

    void add(const Key& key, const Value& value) override {
        _buffer.add(key, value);
        if (this->overBudget(_buffer.heldBytes()))
            spill();
    }

    std::unique_ptr<Iterator> done() override {
        if (this->_runs.empty()) {
            _buffer.sortChunks(this->_comp);
            return std::make_unique<ChunkMergeIterator<Key, Value, Comparator>>(_buffer.takeSorted(this->_comp));
        }
        spill();
        return this->mergeRuns();
    }

    std::uint64_t memUsed() const override {
        return _buffer.heldBytes();
    }

private:
    void spill() {
        if (_buffer.empty())
            return;
        this->checkSpillAllowed(16819);
        _buffer.sortChunks(this->_comp);
        auto sorted = _buffer.takeSorted(this->_comp);
        this->spillSorted(sorted);
    }

    PairBuffer<Key, Value> _buffer;
};

template <typename Key, typename Value, typename Comparator>
class LimitOneSorter final : public Sorter<Key, Value> {
public:
    using Data = std::pair<Key, Value>;
    using Iterator = SortIteratorInterface<Key, Value>;

    LimitOneSorter(const SortOptions& opts, const Comparator& comp) : _comp(comp) {
        verify(opts.limit == 1);
    }

    void add(const Key& key, const Value& value) override {
        const Data contender(key, value);
        // On ties the pair added first stays.
        if (_haveData && _comp(_best, contender) <= 0)
            return;
        _best = contender;
        _haveData = true;
    }

    bool wouldKeep(const Key& key) const override {
        return !_haveData || _comp(_best, Data(key, Value())) > 0;
    }

    std::unique_ptr<Iterator> done() override {
        if (_haveData)
            return std::make_unique<InMemIterator<Key, Value>>(_best);
        return std::make_unique<InMemIterator<Key, Value>>();
    }

    int numFiles() const override {
        return 0;
    }
    std::uint64_t memUsed() const override {
        return heldPairBytes(_best.first, _best.second);
    }

private:
    const Comparator _comp;
    bool _haveData = false;
    Data _best;
};

template <typename Key, typename Value, typename Comparator>
class TopKSorter final : public SpillingSorterBase<Key, Value, Comparator> {
    using Base = SpillingSorterBase<Key, Value, Comparator>;

public:
    using Data = typename Base::Data;
    using Iterator = typename Base::Iterator;

    TopKSorter(const SortOptions& opts, const Comparator& comp, const typename Base::Settings& settings)
        : Base(opts, comp, settings) {
        verify(this->_opts.limit > 1);
        // Reserving avoids regrowing while the limit is small against the
        // budget; a product that overflows counts as too large.
        const std::uint64_t limit = this->_opts.limit;
        const std::uint64_t budgetTenth = this->_opts.maxMemoryUsageBytes / 10;
        if (limit <= std::numeric_limits<std::uint64_t>::max() / sizeof(Data) &&
            limit * sizeof(Data) < budgetTenth)
            _data.reserve(limit);
    }

    void add(const Key& key, const Value& value) override {
        const std::uint64_t limit = this->_opts.limit;
        if (_data.size() < limit) {
            if (_haveCutoff && !this->less(Data(key, value), _cutoff))
                return;
            if (_data.size() == _data.capacity())
                growData();
            _data.emplace_back(key, value);
            _pairBytes += heldPairBytes(key, value);
            if (_data.size() == limit)
                std::make_heap(_data.begin(), _data.end(), this->lessThan());
            if (this->overBudget(memUsed()))
                spill();
            return;
        }

        verify(_data.size() == this->_opts.limit);
        Data contender(key, value);
        // A contender equal to the worst kept pair is dropped.
        if (!this->less(contender, _data.front()))
            return;
        _pairBytes += heldPairBytes(key, value);
        _pairBytes -= heldPairBytes(_data.front().first, _data.front().second);
        std::pop_heap(_data.begin(), _data.end(), this->lessThan());
        _data.back() = std::move(contender);
        std::push_heap(_data.begin(), _data.end(), this->lessThan());
        if (this->overBudget(memUsed()))
            spill();
    }

    // The tests of add that drop a contender.
    bool wouldKeep(const Key& key) const override {
        const Data contender(key, Value());
        if (_data.size() < this->_opts.limit)
            return !_haveCutoff || this->less(contender, _cutoff);
        return this->less(contender, _data.front());
    }

    std::unique_ptr<Iterator> done() override {
        if (this->_runs.empty()) {
            sortData();
            return std::make_unique<InMemIterator<Key, Value>>(takeData());
        }
        spill();
        return this->mergeRuns();
    }

    std::uint64_t memUsed() const override {
        return _pairBytes + (_data.capacity() - _data.size()) * sizeof(Data);
    }

private:
    // Gives _data room for one more pair: it doubles up to the limit, but
    // only as far as the budget holds the new storage beside the old one
    // the pairs move from, and by one slot at least.
    void growData() {
        const std::uint64_t slots = _data.capacity();
        const std::uint64_t held = memUsed();
        const std::uint64_t budget = this->_opts.maxMemoryUsageBytes;
        const std::uint64_t roomSlots = held < budget ? (budget - held) / sizeof(Data) : 0;
        std::uint64_t newSlots = std::min<std::uint64_t>(this->_opts.limit, std::max<std::uint64_t>(1, 2 * slots));
        newSlots = std::max<std::uint64_t>(std::min(newSlots, roomSlots), slots + 1);
        _data.reserve(newSlots);
    }

    // Hands _data over with all its storage; the charge returns to 0.
    std::vector<Data> takeData() {
        std::vector<Data> taken;
        taken.swap(_data);
        _pairBytes = 0;
        return taken;
    }

    // A full _data is a heap and is heap-sorted; a partial one keeps the
    // order of adding among equal pairs.
    void sortData() {
        if (_data.size() == this->_opts.limit)
            std::sort_heap(_data.begin(), _data.end(), this->lessThan());
        else
            std::stable_sort(_data.begin(), _data.end(), this->lessThan());
    }

    void spill() {
        if (_data.empty())
            return;
        this->checkSpillAllowed(16820);
        sortData();
        updateCutoff();
        InMemIterator<Key, Value> sorted(takeData());
        this->spillSorted(sorted);
    }

    // Learns from the sorted _data a pair that at least limit spilled pairs
    // sort before or equal; later pairs that do not sort before it can never
    // be among the first limit.
    void updateCutoff() {
        const std::uint64_t limit = this->_opts.limit;
        if (_worstCount == 0 || this->less(_worstSeen, _data.back()))
            _worstSeen = _data.back();
        if (_medianCount == 0)
            _lastMedian = _data[_data.size() / 2];

        _worstCount += _data.size();
        const auto firstAfterMedian = std::upper_bound(_data.begin(), _data.end(), _lastMedian, this->lessThan());
        _medianCount += static_cast<std::uint64_t>(firstAfterMedian - _data.begin());

        adoptCutoffCandidate(_worstSeen, _worstCount, limit);
        adoptCutoffCandidate(_lastMedian, _medianCount, limit);
    }

    void adoptCutoffCandidate(const Data& candidate, std::uint64_t& count, std::uint64_t limit) {
        if (count < limit)
            return;
        if (!_haveCutoff || this->less(candidate, _cutoff)) {
            _cutoff = candidate;
            _haveCutoff = true;
        }
        count = 0;
    }

    std::vector<Data> _data;
    // The held bytes of the pairs in _data.
    std::uint64_t _pairBytes = 0;
    bool _haveCutoff = false;
    Data _cutoff;
    Data _worstSeen;
    std::uint64_t _worstCount = 0;
    Data _lastMedian;
    std::uint64_t _medianCount = 0;
};

}  // namespace sorter
}  // namespace telvo
