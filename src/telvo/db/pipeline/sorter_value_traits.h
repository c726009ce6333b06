// How the external sorter stores aggregation values and documents: their
// spill forms and their memory charges (the types' approximate sizes). The
// stages that sort or spill (Value keys with Value or Document payloads)
// include this header before they instantiate a sorter, a spill-file writer
// or a merge.
#pragma once

#include <cstdint>

#include "telvo/db/pipeline/document.h"
#include "telvo/db/pipeline/value.h"
#include "telvo/db/sorter/sorter.h"

namespace telvo {

template <typename T>
struct AggregationSorterTraits {
    using DeserializeSettings = Value::SorterDeserializeSettings;

    static void serializeForSorter(const T& object, BufBuilder& buf) {
        object.serializeForSorter(buf);
    }
    static T deserializeForSorter(BufReader& reader, const DeserializeSettings& settings) {
        return T::deserializeForSorter(reader, settings);
    }
    static std::int32_t memUsageForSorter(const T& object) {
        return static_cast<std::int32_t>(object.getApproximateSize());
    }
};

template <>
struct SorterTraits<Value> : AggregationSorterTraits<Value> {};

template <>
struct SorterTraits<Document> : AggregationSorterTraits<Document> {};

}  // namespace telvo
