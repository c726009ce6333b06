// The template definitions of the sorter: Sorter::make and
// SortIteratorInterface::merge with everything behind them. Included only by
// the translation units that instantiate a sorter for their key and value
// types; everyone else includes sorter.h.
#pragma once

#include "telvo/util/options/server_options.h"
#include "telvo/db/sorter/in_memory_sorters.h"
#include "telvo/db/sorter/merge_iterator.h"
#include "telvo/db/sorter/sorter.h"
#include "telvo/db/sorter/spill_file.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

template <typename Key, typename Value>
template <typename Comparator>
std::unique_ptr<SortIteratorInterface<Key, Value>> SortIteratorInterface<Key, Value>::merge(
    const std::vector<std::shared_ptr<SortIteratorInterface>>& iters,
    const SortOptions& opts,
    const Comparator& comp) {
    return std::make_unique<sorter::MergeIterator<Key, Value, Comparator>>(iters, opts, comp);
}

template <typename Key, typename Value>
template <typename Comparator>
std::unique_ptr<Sorter<Key, Value>> Sorter<Key, Value>::make(const SortOptions& opts,
                                                             const Comparator& comp,
                                                             const Settings& settings) {
    // The router has no data directory to spill to.
    massert(16947,
            "Attempting to use external sort from telvos. This is not allowed.",
            !(isTelvos() && opts.extSortAllowed));
    massert(17149,
            "Attempting to use external sort without setting SortOptions::tempDir",
            !(opts.extSortAllowed && opts.tempDir.empty()));

    switch (opts.limit) {
        case 0:
            return std::make_unique<sorter::NoLimitSorter<Key, Value, Comparator>>(opts, comp, settings);
        case 1:
            return std::make_unique<sorter::LimitOneSorter<Key, Value, Comparator>>(opts, comp);
        default:
            return std::make_unique<sorter::TopKSorter<Key, Value, Comparator>>(opts, comp, settings);
    }
}

}  // namespace telvo
