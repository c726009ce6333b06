// DocumentSourceGroup ("$group"): partitions its input by the value of an id
// expression and folds each partition through one accumulator per output
// field, emitting one document per distinct id: "_id", then the output
// fields in the order the stage document gives them.
//
// The stage is blocking: the first getNext consumes the whole input. Its
// groups are held in memory within a budget (100 MiB by default, counted by
// the ids' and accumulators' approximate sizes); past it the stage fails, or,
// when the request allows disk use, writes the groups as a run sorted by id
// to a spill file in the context's temporary directory, empties the table and
// goes on. After spilling, the output comes in ascending id order from a
// merge of the runs, the records of one id folded in run order through the
// accumulators' merge mode, so that $first, $last and $push give what they
// would have given in memory.
//
// For sharded execution the stage itself runs on every shard (emitting
// partial results there) and getMergePart builds the stage that regroups the
// shards' output. Used by the one thread that runs the request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "telvo/db/pipeline/accumulator.h"
#include "telvo/db/pipeline/document_source.h"
#include "telvo/db/pipeline/expression.h"
#include "telvo/db/sorter/sorter.h"

namespace telvo {

class DocumentSourceGroup final : public DocumentSource, public SplittableDocumentSource {
public:
    using AccumulatorFactory = AccumulatorHandle (*)();

    static constexpr std::int32_t kDefaultMaxMemoryUsageBytes = 100 * 1024 * 1024;

    // The stage from {_id: <id>, <field>: {<operator>: <argument>}, ...}.
    // Refuses a stage document that is not an object (15947), a second _id
    // (15948), a missing _id (15955), a "$doingMerge" that is not true
    // (13111, 17030), output names with '.' (16414) or a leading '$' (15950),
    // an output field named twice (40620), a field value that is not an
    // object (15951), an unknown operator (15952), an array argument (15953)
    // and a field without exactly one operator (15954).
    static DocumentSourceHandle createFromBson(const BSONElement& spec,
                                               const ExpressionContextHandle& context);

    // An empty stage: no id expression, no accumulators. It may spill when
    // the context allows disk use and does not run on a router.
    static boost::intrusive_ptr<DocumentSourceGroup> create(const ExpressionContextHandle& context);

    void setIdExpression(const ExpressionHandle& idExpression);
    void addAccumulator(const std::string& fieldName,
                        AccumulatorFactory factory,
                        const ExpressionHandle& argument);
    // Every accumulator folds its input as partial results.
    void setDoingMerge(bool doingMerge);
    // The budget of the groups held in memory, in bytes.
    void setMaxMemoryUsageBytes(std::int32_t maxMemoryUsageBytes);

    // Over the budget without permission to spill, user error 16945 when the
    // next document arrives; when merging spilled runs, 16945 as soon as one
    // group's accumulators exceed the budget.
    std::optional<Document> getNext() override;
    // Releases the groups and the spill files and disposes the source.
    void dispose() override;
    const char* getSourceName() const override;
    void optimize() override;
    DependencyResult getDependencies(DependencyTracker* deps) const override;
    Value serialize(bool explain = false) const override;

    // The stage itself: on a shard it emits partial results.
    DocumentSourceHandle getShardPart() override;
    // A new stage that groups documents by "_id" and folds each output field
    // as a partial result of the same operator.
    DocumentSourceHandle getMergePart() override;

private:
    using Accumulators = std::vector<AccumulatorHandle>;
    using GroupTable = std::unordered_map<Value, Accumulators, Value::Hash>;
    using SortedRun = SortIteratorInterface<Value, Value>;
    // Orders spilled records by their group ids alone.
    struct SorterComparator;

    explicit DocumentSourceGroup(const ExpressionContextHandle& context);

    void populate();
    // Writes the table as a run sorted by id and empties it.
    std::shared_ptr<SortedRun> spill();
    // The group's partial state as a run stores it: missing without output
    // fields, the one partial result, or an array of them.
    Value partialState(const Accumulators& accumulators) const;
    // Folds a run record's partial state into _currentAccumulators.
    void mergePartialState(const Value& state);
    // Assembles the next group of the merged runs.
    Document nextMergedGroup();
    Document makeOutputDocument(const Value& id, const Accumulators& accumulators, bool mergeableOutput) const;

    bool _populated = false;
    ExpressionHandle _idExpression;
    GroupTable _groups;
    std::vector<std::string> _fieldNames;
    std::vector<AccumulatorFactory> _accumulatorFactories;
    std::vector<ExpressionHandle> _argumentExpressions;
    bool _doingMerge = false;
    bool _spilled = false;
    const bool _extSortAllowed;
    std::int32_t _maxMemoryUsageBytes = kDefaultMaxMemoryUsageBytes;
    std::unique_ptr<Variables> _variables;
    GroupTable::iterator _groupsIterator;
    std::unique_ptr<SortedRun> _sorterIterator;
    std::pair<Value, Value> _nextEntry;
    Value _currentId;
    Accumulators _currentAccumulators;
};

}  // namespace telvo
