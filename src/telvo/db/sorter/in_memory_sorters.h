// The three sorters behind Sorter::make and the in-memory iterator they
// return when nothing was spilled:
//   NoLimitSorter  (limit 0): buffers, spills stably sorted runs over budget;
//   LimitOneSorter (limit 1): keeps the single best pair, never spills;
//   TopKSorter     (limit k): keeps the best k as a heap and learns from each
//                  spilled run a cutoff that rejects later pairs cheaply.
// Equal pairs keep the order of adding, within a run and across runs,
// except where TopKSorter heap-sorts a full heap.
//
// Ownership: each sorter owns copies of the pairs, the options and the
// comparator; done hands out an iterator that does not depend on the sorter.
// Thread-safety: one thread drives a sorter; no locks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "telvo/db/sorter/merge_iterator.h"
#include "telvo/db/sorter/sorter.h"
#include "telvo/db/sorter/spill_file.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace sorter {

// The user error text when the budget is exceeded without extSortAllowed.
std::string memoryLimitExceededMessage(std::uint64_t maxMemoryUsageBytes);

template <typename Key, typename Value>
class InMemIterator : public SortIteratorInterface<Key, Value> {
public:
    using Data = std::pair<Key, Value>;

    InMemIterator() = default;
    explicit InMemIterator(const Data& singleValue) : _data(1, singleValue) {}
    template <typename Container>
    explicit InMemIterator(const Container& input) : _data(input.begin(), input.end()) {}

    bool more() override {
        return !_data.empty();
    }
    Data next() override {
        Data out = std::move(_data.front());
        _data.pop_front();
        return out;
    }

private:
    std::deque<Data> _data;
};

template <typename Key, typename Value>
std::uint64_t pairCharge(const Key& key, const Value& value) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(SorterTraits<Key>::memUsageForSorter(key)) +
                                      SorterTraits<Value>::memUsageForSorter(value));
}

// What the two spilling sorters share: options, comparator, settings, the
// running charge and the list of spilled runs.
template <typename Key, typename Value, typename Comparator>
class SpillingSorterBase : public Sorter<Key, Value> {
public:
    using Data = std::pair<Key, Value>;
    using Iterator = SortIteratorInterface<Key, Value>;
    using Settings = typename Sorter<Key, Value>::Settings;

    int numFiles() const override {
        return static_cast<int>(_runs.size());
    }
    std::uint64_t memUsed() const override {
        return _memUsed;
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
    bool overBudget() const {
        return _memUsed > _opts.maxMemoryUsageBytes;
    }

    // Writes an already sorted range as one run and resets the charge.
    template <typename Container>
    void spillSorted(const Container& sorted) {
        SpillFileWriter<Key, Value> writer(_opts, _settings);
        for (const Data& data : sorted)
            writer.addSorted(data.first, data.second);
        _runs.push_back(std::shared_ptr<Iterator>(writer.done()));
        _memUsed = 0;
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
    std::uint64_t _memUsed = 0;
    std::vector<std::shared_ptr<Iterator>> _runs;
};

template <typename Key, typename Value, typename Comparator>
class NoLimitSorter : public SpillingSorterBase<Key, Value, Comparator> {
    using Base = SpillingSorterBase<Key, Value, Comparator>;

public:
    using Data = typename Base::Data;
    using Iterator = typename Base::Iterator;

    NoLimitSorter(const SortOptions& opts, const Comparator& comp, const typename Base::Settings& settings)
        : Base(opts, comp, settings) {
        verify(this->_opts.limit == 0);
    }

    void add(const Key& key, const Value& value) override {
        _data.emplace_back(key, value);
        this->_memUsed += pairCharge(key, value);
        if (this->overBudget())
            spill();
    }

    std::unique_ptr<Iterator> done() override {
        if (this->_runs.empty()) {
            std::stable_sort(_data.begin(), _data.end(), this->lessThan());
            return std::make_unique<InMemIterator<Key, Value>>(_data);
        }
        spill();
        return this->mergeRuns();
    }

private:
    void spill() {
        if (_data.empty())
            return;
        this->checkSpillAllowed(16819);
        std::stable_sort(_data.begin(), _data.end(), this->lessThan());
        this->spillSorted(_data);
        _data.clear();
    }

    std::deque<Data> _data;
};

template <typename Key, typename Value, typename Comparator>
class LimitOneSorter : public Sorter<Key, Value> {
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

    std::unique_ptr<Iterator> done() override {
        if (_haveData)
            return std::make_unique<InMemIterator<Key, Value>>(_best);
        return std::make_unique<InMemIterator<Key, Value>>();
    }

    int numFiles() const override {
        return 0;
    }
    std::uint64_t memUsed() const override {
        return pairCharge(_best.first, _best.second);
    }

private:
    const Comparator _comp;
    bool _haveData = false;
    Data _best;
};

template <typename Key, typename Value, typename Comparator>
class TopKSorter : public SpillingSorterBase<Key, Value, Comparator> {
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
            _data.emplace_back(key, value);
            this->_memUsed += pairCharge(key, value);
            if (_data.size() == limit)
                std::make_heap(_data.begin(), _data.end(), this->lessThan());
            if (this->overBudget())
                spill();
            return;
        }

        verify(_data.size() == this->_opts.limit);
        Data contender(key, value);
        // A contender equal to the worst kept pair is dropped.
        if (!this->less(contender, _data.front()))
            return;
        this->_memUsed += pairCharge(key, value);
        this->_memUsed -= pairCharge(_data.front().first, _data.front().second);
        std::pop_heap(_data.begin(), _data.end(), this->lessThan());
        _data.back() = std::move(contender);
        std::push_heap(_data.begin(), _data.end(), this->lessThan());
        if (this->overBudget())
            spill();
    }

    std::unique_ptr<Iterator> done() override {
        if (this->_runs.empty()) {
            sortData();
            return std::make_unique<InMemIterator<Key, Value>>(_data);
        }
        spill();
        return this->mergeRuns();
    }

private:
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
        this->spillSorted(_data);
        std::vector<Data>().swap(_data);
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
    bool _haveCutoff = false;
    Data _cutoff;
    Data _worstSeen;
    std::uint64_t _worstCount = 0;
    Data _lastMedian;
    std::uint64_t _medianCount = 0;
};

}  // namespace sorter
}  // namespace telvo
