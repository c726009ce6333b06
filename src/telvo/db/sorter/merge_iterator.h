// MergeIterator: the k-way merge of sorted iterators that ends every
// external sort, and that callers may also run over runs they wrote
// themselves. The inputs are kept in a binary heap ordered by their current
// pair, ties going to the input earlier in the list; the merge stops after
// the options' limit.
//
// Ownership: the merge shares its inputs and releases them as soon as it is
// exhausted. Thread-safety: one thread at a time, no locks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "telvo/db/sorter/sorter.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace sorter {

template <typename Key, typename Value, typename Comparator>
class MergeIterator : public SortIteratorInterface<Key, Value> {
public:
    using Input = SortIteratorInterface<Key, Value>;
    using Data = std::pair<Key, Value>;

    MergeIterator(const std::vector<std::shared_ptr<Input>>& iters,
                  const SortOptions& opts,
                  const Comparator& comp)
        : _remaining(opts.limit == 0 ? std::numeric_limits<std::uint64_t>::max() : opts.limit),
          _comp(comp) {
        for (std::size_t i = 0; i < iters.size(); ++i) {
            if (iters[i]->more())
                _heap.push_back(std::make_shared<Stream>(i, iters[i]->next(), iters[i]));
        }
        if (_heap.empty()) {
            _remaining = 0;
            return;
        }
        std::make_heap(_heap.begin(), _heap.end(), greater());
        std::pop_heap(_heap.begin(), _heap.end(), greater());
        _current = _heap.back();
        _heap.pop_back();
    }

    bool more() override {
        if (_remaining > 0 && (_first || !_heap.empty() || _current->more()))
            return true;
        // Exhausted: let go of the inputs, and with them their files, now.
        _heap.clear();
        _current.reset();
        _remaining = 0;
        return false;
    }

    Data next() override {
        verify(_remaining);
        --_remaining;

        if (_first) {
            _first = false;
            return _current->current;
        }

        if (!_current->advance()) {
            verify(!_heap.empty());
            std::pop_heap(_heap.begin(), _heap.end(), greater());
            _current = _heap.back();
            _heap.pop_back();
        } else if (!_heap.empty() && _current->greaterThan(*_heap.front(), _comp)) {
            std::pop_heap(_heap.begin(), _heap.end(), greater());
            std::swap(_current, _heap.back());
            std::push_heap(_heap.begin(), _heap.end(), greater());
        }
        return _current->current;
    }

private:
    struct Stream {
        Stream(std::uint64_t fileNum, Data first, std::shared_ptr<Input> input)
            : fileNum(fileNum), current(std::move(first)), input(std::move(input)) {}

        bool more() {
            return input->more();
        }
        bool advance() {
            if (!input->more())
                return false;
            current = input->next();
            return true;
        }
        // Ties go to the input earlier in the list, so that equal pairs keep
        // the order of the runs.
        bool greaterThan(const Stream& other, const Comparator& comp) const {
            const int result = comp(current, other.current);
            return result > 0 || (result == 0 && fileNum > other.fileNum);
        }

        const std::uint64_t fileNum;
        Data current;
        std::shared_ptr<Input> input;
    };

    // The heap order whose front is the least stream.
    auto greater() const {
        return [this](const std::shared_ptr<Stream>& a, const std::shared_ptr<Stream>& b) {
            return a->greaterThan(*b, _comp);
        };
    }

    // Pairs still to hand out; 0 once exhausted. Of the options only the
    // limit matters to a merge.
    std::uint64_t _remaining;
    bool _first = true;
    std::shared_ptr<Stream> _current;
    std::vector<std::shared_ptr<Stream>> _heap;
    Comparator _comp;
};

}  // namespace sorter
}  // namespace telvo
