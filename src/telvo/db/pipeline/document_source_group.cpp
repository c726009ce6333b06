/*
 * Parses a $group stage, folds its input into a hash table of accumulators keyed by id, and emits
 * one document per group. The first getNext runs populate, which reads the source to its end and
 * may spill the table as sorted runs. Without a spill, getNext walks the table; after one,
 * nextMergedGroup folds the merged runs through _currentAccumulators, with _nextEntry holding the
 * record read ahead. Both paths build their output in makeOutputDocument and finish with dispose.
 * The id expression must be set, and _variables sized for the parsed expressions, before the first
 * getNext.
 */
#include "telvo/db/pipeline/document_source_group.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/db/pipeline/sorter_value_traits.h"
#include "telvo/db/sorter/sorter_impl.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

struct GroupOperator {
    const char* name;
    DocumentSourceGroup::AccumulatorFactory factory;
};

// Sorted by name, byte-wise, for the binary search.
constexpr GroupOperator kGroupOperators[] = {
    {"$addToSet", AccumulatorAddToSet::create},
    {"$avg", AccumulatorAvg::create},
    {"$first", AccumulatorFirst::create},
    {"$last", AccumulatorLast::create},
    {"$max", AccumulatorMinMax::createMax},
    {"$min", AccumulatorMinMax::createMin},
    {"$push", AccumulatorPush::create},
    {"$sum", AccumulatorSum::create},
};

// Returns null for an unknown name, which createFromBson turns into error 15952.
DocumentSourceGroup::AccumulatorFactory findGroupOperator(const char* name) {
    const auto* end = std::end(kGroupOperators);
    const auto* found = std::lower_bound(std::begin(kGroupOperators), end, name,
                                         [](const GroupOperator& entry, const char* wanted) {
                                             return std::strcmp(entry.name, wanted) < 0;
                                         });
    // lower_bound gives the first entry not less than the name, which need not be a match:
    // "$median" lands on "$min", and a name after "$sum" lands on the end. The end test must come
    // first, since the end cannot be dereferenced.
    if (found == end || std::strcmp(found->name, name) != 0)
        return nullptr;
    return found->factory;
}

const char kGroupMemoryLimitMessage[] =
    "Exceeded memory limit for $group, but didn't allow external sort. Pass allowDiskUse:true to opt in.";

}  // namespace

// Must order ids exactly as the sort in spill does, because merging relies on runs that are
// already in this order.
struct DocumentSourceGroup::SorterComparator {
    int operator()(const std::pair<Value, Value>& lhs, const std::pair<Value, Value>& rhs) const {
        return Value::compare(lhs.first, rhs.first);
    }
};

// The Variables made here is a placeholder; createFromBson and getMergePart replace it once they
// know how many variable ids their expressions use.
DocumentSourceGroup::DocumentSourceGroup(const ExpressionContextHandle& context)
    : DocumentSource(context),
      _extSortAllowed(context->diskUseAllowed && !context->runsOnRouter),
      _variables(std::make_unique<Variables>()),
      _groupsIterator(_groups.end()) {}

boost::intrusive_ptr<DocumentSourceGroup> DocumentSourceGroup::create(const ExpressionContextHandle& context) {
    return new DocumentSourceGroup(context);
}

DocumentSourceHandle DocumentSourceGroup::createFromBson(const BSONElement& spec,
                                                         const ExpressionContextHandle& context) {
    uassert(15947, "a group's fields must be specified in an object", spec.type() == Object);

    boost::intrusive_ptr<DocumentSourceGroup> group = create(context);
    // One generator and one parse state serve the id and every argument, so that all the
    // expressions can share a single Variables object at run time.
    VariablesIdGenerator idGenerator;
    VariablesParseState vps(&idGenerator);

    bool idSet = false;
    // Output names seen so far: a name given twice would put two fields of
    // one name into every output document.
    std::set<std::string> outputNames;
    for (BSONObjIterator fields(spec.embeddedObject()); fields.hasMore();) {
        const BSONElement field = fields.next();
        const std::string name = field.fieldName();

        if (name == "_id") {
            uassert(15948, "a group's _id may only be specified once", !idSet);
            // An object, a "$" path or variable, or anything else as a constant.
            group->setIdExpression(parseOperand(field, vps));
            idSet = true;
            continue;
        }
        // Has to be handled before the checks on output names, which would refuse it for its
        // leading '$'. serialize writes this field when a merging stage is sent on.
        if (name == "$doingMerge") {
            massert(17030, "$doingMerge should be true if present", field.checkType(Bool).boolean());
            group->setDoingMerge(true);
            continue;
        }

        uassert(16414,
                "the group aggregate field name '" + name +
                    "' cannot be used because $group's field names cannot contain '.'",
                name.find('.') == std::string::npos);
        uassert(15950, "the group aggregate field name '" + name + "' cannot be an operator name",
                name[0] != '$');
        uassert(15951, "the group aggregate field '" + name + "' must be defined as an expression inside an object",
                field.type() == Object);
        uassert(40620, "the group aggregate field name '" + name + "' is used more than once",
                outputNames.insert(name).second);

        int operatorCount = 0;
        for (BSONObjIterator operators(field.embeddedObject()); operators.hasMore();) {
            const BSONElement operatorElement = operators.next();
            const char* operatorName = operatorElement.fieldName();
            // The lookup precedes the array check, so an unknown operator with an array argument
            // is reported as unknown.
            AccumulatorFactory factory = findGroupOperator(operatorName);
            uassert(15952, std::string("unknown group operator '") + operatorName + "'", factory);
            uassert(15953, std::string("aggregating group operators are unary (") + operatorName + ")",
                    operatorElement.type() != Array);
            group->addAccumulator(name, factory, parseOperand(operatorElement, vps));
            ++operatorCount;
        }
        // Catches both ends: {} gives a count of 0, and {$sum: 1, $avg: 2} gives 2. In the second
        // case two accumulators have already been added under one name, but the exception discards
        // the half-built stage.
        uassert(15954, "the computed aggregate '" + name + "' must specify exactly one operator",
                operatorCount == 1);
    }
    uassert(15955, "a group specification must include an _id", idSet);

    // Done last because the id count is final only after the last expression has been parsed.
    group->_variables = std::make_unique<Variables>(idGenerator.getIdCount());
    return group;
}

void DocumentSourceGroup::setIdExpression(const ExpressionHandle& idExpression) {
    _idExpression = idExpression;
}

// The three vectors run in parallel: index i means the same output field in each of them and in a
// group's accumulators.
void DocumentSourceGroup::addAccumulator(const std::string& fieldName,
                                         AccumulatorFactory factory,
                                         const ExpressionHandle& argument) {
    _fieldNames.push_back(fieldName);
    _accumulatorFactories.push_back(factory);
    _argumentExpressions.push_back(argument);
}

void DocumentSourceGroup::setDoingMerge(bool doingMerge) {
    _doingMerge = doingMerge;
}

void DocumentSourceGroup::setMaxMemoryUsageBytes(std::int32_t maxMemoryUsageBytes) {
    _maxMemoryUsageBytes = maxMemoryUsageBytes;
}

const char* DocumentSourceGroup::getSourceName() const {
    return "$group";
}

std::optional<Document> DocumentSourceGroup::getNext() {
    expressionContext->checkForInterrupt();
    if (!_populated)
        populate();

    // _spilled stays set after the merge has finished, and dispose has then dropped the iterator,
    // so a later call ends here and does not go on to the table.
    if (_spilled) {
        if (!_sorterIterator)
            return std::nullopt;
        return nextMergedGroup();
    }

    // Also covers empty input, where populate leaves the iterator at the end of an empty table.
    if (_groups.empty() || _groupsIterator == _groups.end())
        return std::nullopt;

    // On a shard the accumulators give partial results, which the stage from getMergePart can fold
    // further.
    Document out = makeOutputDocument(_groupsIterator->first, _groupsIterator->second,
                                      expressionContext->runsOnShard);
    // The document is built before the iterator moves, as dispose destroys the entry it was built
    // from. Disposing with the last group frees the memory without waiting for another call.
    if (++_groupsIterator == _groups.end())
        dispose();
    return out;
}

void DocumentSourceGroup::dispose() {
    // Swapping with a temporary gives back the bucket array as well, which clear need not do. The
    // old iterator must then be replaced, since it belonged to the table that is gone.
    GroupTable().swap(_groups);
    _sorterIterator.reset();
    _groupsIterator = _groups.end();
    DocumentSource::dispose();
}

// Reads the whole source, then leaves the stage ready to emit: either at the first entry of the
// table, or with the first merged record in _nextEntry.
void DocumentSourceGroup::populate() {
    verify(pSource);
    const std::size_t numAccumulators = _accumulatorFactories.size();
    std::int32_t memoryUsageBytes = 0;
    std::vector<std::shared_ptr<SortedRun>> runs;

    while (std::optional<Document> input = pSource->getNext()) {
        // The budget is checked before a document is folded in, so the one that crosses it is
        // still accepted. If that was the last document, the stage neither fails nor spills.
        if (memoryUsageBytes > _maxMemoryUsageBytes) {
            uassert(16945, kGroupMemoryLimitMessage, _extSortAllowed);
            runs.push_back(spill());
            memoryUsageBytes = 0;
        }

        _variables->setRoot(*input);
        Value id = _idExpression->evaluateInternal(_variables.get());
        // Documents without an id fall into the null group.
        if (id.missing())
            id = Value(Null);

        // One lookup both finds and creates the group. The id's size is charged only on creation,
        // as later documents of the group add no new id.
        auto [entry, inserted] = _groups.try_emplace(id);
        Accumulators& accumulators = entry->second;
        if (inserted) {
            memoryUsageBytes += id.getApproximateSize();
            accumulators.reserve(numAccumulators);
            for (AccumulatorFactory factory : _accumulatorFactories)
                accumulators.push_back(factory());
        } else {
            // Takes out the group's old accumulator sizes before the loop below adds the new ones,
            // so the total changes by the difference. An accumulator that grows from 40 to 56
            // bytes adds 16.
            for (const AccumulatorHandle& accumulator : accumulators)
                memoryUsageBytes -= accumulator->getMemUsage();
        }

        for (std::size_t i = 0; i < numAccumulators; ++i) {
            // With _doingMerge set, the argument is a partial result from another stage and not a
            // raw input value.
            accumulators[i]->process(_argumentExpressions[i]->evaluateInternal(_variables.get()), _doingMerge);
            memoryUsageBytes += accumulators[i]->getMemUsage();
        }
        _variables->clearRoot();
    }

    if (runs.empty()) {
        _groupsIterator = _groups.begin();
    } else {
        _spilled = true;
        // The document that set off the last spill went into the emptied table, so groups remain
        // here after the input ends. They must become a run too, since from now on output comes
        // from the runs alone.
        if (!_groups.empty())
            runs.push_back(spill());
        GroupTable().swap(_groups);
        _groupsIterator = _groups.end();

        _sorterIterator = SortedRun::merge(runs, SortOptions(), SorterComparator());
        // One set of accumulators serves all merged groups; nextMergedGroup resets it for each
        // group.
        _currentAccumulators.clear();
        for (AccumulatorFactory factory : _accumulatorFactories)
            _currentAccumulators.push_back(factory());

        // At least one run exists here and it holds a record, so the merge cannot be empty.
        // Reading that record now gives nextMergedGroup the entry it expects to find on its first
        // call.
        verify(_sorterIterator->more());
        _nextEntry = _sorterIterator->next();
    }
    _populated = true;
}

std::shared_ptr<DocumentSourceGroup::SortedRun> DocumentSourceGroup::spill() {
    // Sorts pointers to the entries, so the ids and accumulator vectors are not copied. The
    // pointers stay valid because the table is not changed until the run is written.
    std::vector<const GroupTable::value_type*> entries;
    entries.reserve(_groups.size());
    for (const GroupTable::value_type& entry : _groups)
        entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](const auto* lhs, const auto* rhs) {
        return Value::compare(lhs->first, rhs->first) < 0;
    });

    SortOptions options;
    options.setTempDir(expressionContext->tempDirectory);
    sorter::SpillFileWriter<Value, Value> writer(options);
    for (const GroupTable::value_type* entry : entries)
        writer.addSorted(entry->first, partialState(entry->second));

    _groups.clear();
    return std::shared_ptr<SortedRun>(writer.done());
}

// The layout depends on the number of accumulators, and mergePartialState must read it by the same
// rule. A single state is stored bare and could itself be an array, so the value's type cannot
// tell the two layouts apart.
Value DocumentSourceGroup::partialState(const Accumulators& accumulators) const {
    switch (accumulators.size()) {
        case 0:
            return Value();
        case 1:
            return accumulators[0]->getValue(true);
        default:
            break;
    }
    std::vector<Value> states;
    states.reserve(accumulators.size());
    for (const AccumulatorHandle& accumulator : accumulators)
        states.push_back(accumulator->getValue(true));
    return Value::adoptArray(states);
}

void DocumentSourceGroup::mergePartialState(const Value& state) {
    const std::size_t numAccumulators = _currentAccumulators.size();
    // With no accumulators there is nothing to fold: the record only shows that its id exists.
    if (numAccumulators == 1) {
        _currentAccumulators[0]->process(state, true);
    } else if (numAccumulators > 1) {
        // A run holds what spill wrote; anything else means the file changed.
        massert(40621, "a spilled $group record does not hold one partial result per output field",
                state.getType() == Array && state.getArrayLength() == numAccumulators);
        const std::vector<Value>& states = state.getArray();
        for (std::size_t i = 0; i < numAccumulators; ++i)
            _currentAccumulators[i]->process(states[i], true);
    }

    // The runs bound the groups held between spills, not one group: a group
    // that kept growing across runs must still fit the budget when its
    // partial results are folded together.
    std::int64_t memoryUsageBytes = 0;
    for (const AccumulatorHandle& accumulator : _currentAccumulators)
        memoryUsageBytes += accumulator->getMemUsage();
    uassert(16945, "Exceeded memory limit for $group while merging one group's spilled partial results",
            memoryUsageBytes <= _maxMemoryUsageBytes);
}

// Expects _nextEntry to hold the first record of a group not yet emitted. For merged records with
// ids 1, 1, 3, the first call folds two records and stops with 3 in _nextEntry; the second folds
// that one and finds no more.
Document DocumentSourceGroup::nextMergedGroup() {
    for (const AccumulatorHandle& accumulator : _currentAccumulators)
        accumulator->reset();
    // Kept apart because _nextEntry is overwritten while the group is still being read.
    _currentId = _nextEntry.first;

    do {
        mergePartialState(_nextEntry.second);
        if (!_sorterIterator->more()) {
            // Ends the stage before the last document is built. This works because dispose leaves
            // _currentId and _currentAccumulators alone.
            dispose();
            break;
        }
        _nextEntry = _sorterIterator->next();
    } while (_nextEntry.first == _currentId);

    return makeOutputDocument(_currentId, _currentAccumulators, expressionContext->runsOnShard);
}

Document DocumentSourceGroup::makeOutputDocument(const Value& id,
                                                 const Accumulators& accumulators,
                                                 bool mergeableOutput) const {
    EditableDocument out(_fieldNames.size() + 1);
    out.addField("_id", id);
    for (std::size_t i = 0; i < _fieldNames.size(); ++i) {
        Value result = accumulators[i]->getValue(mergeableOutput);
        // Every output document has every field.
        out.addField(_fieldNames[i], result.missing() ? Value(Null) : result);
    }
    return out.freeze();
}

// Keeps the expression each optimize call returns, which may be a different object from the one it
// was called on.
void DocumentSourceGroup::optimize() {
    _idExpression = _idExpression->optimize();
    for (ExpressionHandle& argument : _argumentExpressions)
        argument = argument->optimize();
}

DependencyResult DocumentSourceGroup::getDependencies(DependencyTracker* deps) const {
    _idExpression->addDependencies(deps);
    for (const ExpressionHandle& argument : _argumentExpressions)
        argument->addDependencies(deps);
    // Later stages read only what the group produces.
    return DEPS_COMPLETE;
}

Value DocumentSourceGroup::serialize(bool explain) const {
    EditableDocument stageDocument;
    stageDocument.addField("_id", _idExpression->serialize(explain));
    for (std::size_t i = 0; i < _fieldNames.size(); ++i) {
        // The stage stores only factories, so an accumulator is made here just to ask for its
        // operator name and is then dropped.
        AccumulatorHandle accumulator = _accumulatorFactories[i]();
        stageDocument.getField(_fieldNames[i]) =
            Value((DocumentStream() << accumulator->getOpName() << _argumentExpressions[i]->serialize(explain))
                      .done());
    }
    // Without this mark, a stage parsed back from its serialized form would fold partial results
    // as if they were raw values.
    if (_doingMerge)
        stageDocument.getField("$doingMerge") = Value(true);
    return Value((DocumentStream() << getSourceName() << Value(stageDocument.freeze())).done());
}

DocumentSourceHandle DocumentSourceGroup::getShardPart() {
    return this;
}

// The merger reads documents that are already grouped, so its expressions name the output fields,
// not the original inputs. For {_id: '$a', n: {$sum: '$b'}} it groups by $$ROOT._id and sums
// $$ROOT.n in merge mode.
DocumentSourceHandle DocumentSourceGroup::getMergePart() {
    boost::intrusive_ptr<DocumentSourceGroup> merger = create(expressionContext);
    merger->setDoingMerge(true);

    VariablesIdGenerator idGenerator;
    VariablesParseState vps(&idGenerator);
    merger->setIdExpression(ExpressionFieldPath::parse("$$ROOT._id", vps));
    for (std::size_t i = 0; i < _fieldNames.size(); ++i) {
        // Output names from createFromBson contain no '.', so each path here reaches exactly one
        // field below the root.
        merger->addAccumulator(_fieldNames[i], _accumulatorFactories[i],
                               ExpressionFieldPath::parse("$$ROOT." + _fieldNames[i], vps));
    }
    // The paths were parsed with a generator of their own, so the merger needs a Variables sized
    // by that generator and not by this stage's.
    merger->_variables = std::make_unique<Variables>(idGenerator.getIdCount());
    return merger;
}

}  // namespace telvo
