#include "telvo/db/pipeline/document_source_sort.h"

#include <array>

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/dbclientcursor.h"
#include "telvo/db/pipeline/document_source_cursor.h"
#include "telvo/db/pipeline/presorted_sources.h"
#include "telvo/db/pipeline/sorter_value_traits.h"
#include "telvo/db/sorter/sorter_impl.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/same_bytes.h"
#include "telvo/foundation/unaligned.h"

namespace telvo {

namespace {

bool valuesConvert(const BSONObj& level, int depth);

// The types Value holds as they are, with nothing inside them to check.
constexpr std::array<bool, 256> makeScalarTypes() {
    std::array<bool, 256> scalar{};
    for (const BSONType type : {NumberDouble, String, Code, Symbol, BinData, ObjectId, Bool, Date, Timestamp, RegEx,
                                DBRef, CodeWScope, NumberInt, NumberLong, Undefined, Null, MinKey, MaxKey})
        scalar[static_cast<unsigned char>(type)] = true;
    return scalar;
}
constexpr std::array<bool, 256> kScalarTypes = makeScalarTypes();

// Whether e, lying at depth, is of a type Value holds, with the documents
// and arrays in it converting as valuesConvert says, and is not a top-level
// (depth 1) "$textScore". A scalar not named with a '$' at the top level is
// answered in line: the walk over a document's top level asks for each.
bool elementConvertsSlowly(const BSONElement& e, int depth) {
    if (depth == 1 && e.fieldName()[0] == '$' && e.fieldNameSlice() == Document::metaFieldTextScore)
        return false;
    switch (e.type()) {
        case Object:
        case Array:
            return valuesConvert(e.embeddedObject(), depth + 1);
        default:
            return kScalarTypes[static_cast<unsigned char>(e.type())];
    }
}

inline bool elementConverts(const BSONElement& e, int depth) {
    if (kScalarTypes[static_cast<unsigned char>(*e.rawdata())] && (depth != 1 || e.rawdata()[1] != '$'))
        return true;
    return elementConvertsSlowly(e, depth);
}

// Whether the elements of level, and those of the documents and arrays in
// it, are all of types Value holds, none nesting deeper than Value's limit
// (level itself lying at depth), and the top level (depth 1) has no
// "$textScore".
bool valuesConvert(const BSONObj& level, int depth) {
    if (depth > Value::kMaxNestingDepth)
        return false;
    for (BSONObjIterator it(level); it.hasMore();) {
        if (!elementConverts(it.next(), depth))
            return false;
    }
    return true;
}

// Whether Document::fromBsonWithMetadata makes a Document of obj without an
// error: its values convert and it has no top-level "$textScore", which
// would have to be a double.
bool convertsToDocument(const BSONObj& obj) {
    return valuesConvert(obj, 1);
}

// Whether e is named name, without measuring e's name first.
bool namedAs(const BSONElement& e, StringData name) {
    const char* fieldName = e.fieldName();
    for (std::size_t i = 0; i < name.size(); ++i) {
        // A shorter name ends in a zero byte, which no path name holds.
        if (fieldName[i] != name.rawData()[i])
            return false;
    }
    return fieldName[name.size()] == '\0';
}

// The value the field path $$ROOT.<names> reads in the Document made of obj,
// or nothing when the Document could read otherwise: an array on the way or
// a name present twice in one object.
std::optional<Value> valueAtRootPath(const BSONObj& obj, const FieldPath& path) {
    BSONObj current = obj;
    for (std::size_t index = 1;; ++index) {
        const StringData name = path.getFieldName(index);
        BSONElement found;
        for (BSONObjIterator it(current); it.hasMore();) {
            const BSONElement e = it.next();
            if (!namedAs(e, name))
                continue;
            if (!found.eoo())
                return std::nullopt;
            found = e;
        }
        if (index + 1 == path.getPathLength())
            return found.eoo() ? Value() : Value(found);
        switch (found.type()) {
            case Object:
                current = found.embeddedObject();
                break;
            case Array:
                return std::nullopt;
            default:
                return Value();
        }
    }
}

// Whether e is a 32- or 64-bit integer, whose Value compares with another
// integer's as the numbers do.
bool isInteger(const BSONElement& e) {
    return e.type() == NumberInt || e.type() == NumberLong;
}

long long integerOf(const BSONElement& e) {
    return e.type() == NumberInt ? loadUnaligned<std::int32_t>(e.value()) : loadUnaligned<long long>(e.value());
}

// DocumentSourceSort::topLevelKeyFromBson's answer from the answer of the
// walk over scalars, which took name over obj; the other walk answers for
// a document the first left to it. Kept in line in the sort's consumer, so
// that the element stays in registers.
inline std::optional<BSONElement> keyElementOf(const DocumentSourceSort::ScalarTopLevelKey& scalar, StringData name,
                                               const BSONObj& obj) {
    using ScalarTopLevelKey = DocumentSourceSort::ScalarTopLevelKey;
    switch (scalar.outcome) {
        case ScalarTopLevelKey::kNameTwice:
            return std::nullopt;
        case ScalarTopLevelKey::kMissing:
            return BSONElement();
        case ScalarTopLevelKey::kFound:
            return BSONElement(scalar.element, static_cast<int>(name.size()) + 1, scalar.size,
                               BSONElement::MeasuredTag{});
        case ScalarTopLevelKey::kLeftToTheWholeWalk:
            break;
    }
    return DocumentSourceSort::walkedTopLevelKeyFromBson(name, obj);
}

}  // namespace

// Orders (key, document) pairs by their keys alone, as the stage's keys say.
class DocumentSourceSort::Comparator {
public:
    explicit Comparator(const DocumentSourceSort& stage) : _stage(&stage) {}
    int operator()(const SortedStream::Data& lhs, const SortedStream::Data& rhs) const {
        return _stage->compareKeys(lhs.first, rhs.first);
    }

private:
    const DocumentSourceSort* _stage;
};

// One shard's sorted results read from its cursor; a "$textScore" field
// becomes the document's text score again.
class DocumentSourceSort::IteratorFromCursor final : public SortedStream {
public:
    IteratorFromCursor(const DocumentSourceSort& stage, DBClientCursor* cursor) : _stage(stage), _cursor(cursor) {}
    bool more() override {
        return _cursor->more();
    }
    Data next() override {
        Document document = Document::fromBsonWithMetadata(_cursor->next());
        return Data(_stage.computeKey(document), document);
    }

private:
    const DocumentSourceSort& _stage;
    DBClientCursor* _cursor;  // owned by the stage that read the shards
};

// One shard's sorted results read from the result array of its reply.
class DocumentSourceSort::IteratorFromBsonArray final : public SortedStream {
public:
    IteratorFromBsonArray(const DocumentSourceSort& stage, const BSONObj& array)
        : _stage(stage), _array(array), _iterator(_array) {}
    bool more() override {
        return _iterator.hasMore();
    }
    Data next() override {
        Document document(_iterator.next().checkedObject());
        return Data(_stage.computeKey(document), document);
    }

private:
    const DocumentSourceSort& _stage;
    BSONObj _array;
    BSONObjIterator _iterator;
};

DocumentSourceHandle DocumentSourceSort::createFromBson(const BSONElement& spec,
                                                        const ExpressionContextHandle& context) {
    uassert(15973, " the $sort key specification must be an object", spec.type() == Object);
    return create(context, spec.embeddedObject(), -1);
}

boost::intrusive_ptr<DocumentSourceSort> DocumentSourceSort::create(const ExpressionContextHandle& context,
                                                                    const BSONObj& sortSpec,
                                                                    long long limit) {
    boost::intrusive_ptr<DocumentSourceSort> sort(new DocumentSourceSort(context));
    static const BSONObj textScoreKey = BSONObjBuilder().append("$meta", "textScore").obj();

    for (BSONObjIterator fields(sortSpec); fields.hasMore();) {
        const BSONElement key = fields.next();
        const std::string name = key.fieldName();

        if (name == "$mergePresorted") {
            verify(key.checkType(Bool).boolean());
            sort->_mergingPresorted = true;
            continue;
        }
        if (key.type() == Object) {
            // The field's name plays no part: the key is the text score.
            uassert(17312, "the only expression supported by $sort right now is {$meta: 'textScore'}",
                    key.embeddedObject().equal(textScoreKey));
            VariablesIdGenerator idGenerator;
            VariablesParseState vps(&idGenerator);
            sort->vSortKey.push_back(ExpressionMeta::parse(key.embeddedObject().firstElement(), vps));
            sort->vSortAscending.push_back(0);
            continue;
        }
        uassert(15974, "$sort key ordering must be specified using a number or {$meta: 'text'}", key.isNumber());
        const int direction = key.numberInt();
        uassert(15975, "$sort key ordering must be 1 (for ascending) or -1 (for descending)",
                direction == 1 || direction == -1);
        sort->addSortKey(name, direction == 1);
    }
    uassert(15976, "$sort must have at least one sort key", !sort->vSortKey.empty());

    if (limit > 0) {
        const bool absorbed = sort->coalesce(DocumentSourceLimit::create(context, limit));
        verify(absorbed);
        verify(sort->getLimit() == limit);
    }
    return sort;
}

void DocumentSourceSort::addSortKey(const std::string& fieldName, bool ascending) {
    VariablesIdGenerator idGenerator;
    VariablesParseState vps(&idGenerator);
    vSortKey.push_back(ExpressionFieldPath::parse("$$ROOT." + fieldName, vps));
    vSortAscending.push_back(ascending ? 1 : 0);
}

long long DocumentSourceSort::getLimit() const {
    return _absorbedLimit ? _absorbedLimit->getLimit() : -1;
}

const char* DocumentSourceSort::getSourceName() const {
    return "$sort";
}

bool DocumentSourceSort::coalesce(const DocumentSourceHandle& next) {
    if (_absorbedLimit)
        return _absorbedLimit->coalesce(next);
    auto* nextLimit = dynamic_cast<DocumentSourceLimit*>(next.get());
    if (!nextLimit)
        return false;
    _absorbedLimit = nextLimit;
    return true;
}

DependencyResult DocumentSourceSort::getDependencies(DependencyTracker* deps) const {
    for (const ExpressionHandle& key : vSortKey)
        key->addDependencies(deps);
    return DEPS_PARTIAL;
}

Document DocumentSourceSort::sortKeyDocument(bool explain) const {
    EditableDocument keys(vSortKey.size());
    for (std::size_t i = 0; i < vSortKey.size(); ++i) {
        if (auto* path = dynamic_cast<const ExpressionFieldPath*>(vSortKey[i].get())) {
            const FieldPath& fieldPath = path->getFieldPath();
            verify(fieldPath.getPathLength() >= 2);
            verify(fieldPath.getFieldName(0) == "ROOT");
            keys.getField(fieldPath.tail().getPath(false)) = Value(vSortAscending[i] ? 1 : -1);
        } else {
            keys.getField("$computed" + std::to_string(i)) = vSortKey[i]->serialize(explain);
        }
    }
    return keys.freeze();
}

void DocumentSourceSort::serializeToArray(std::vector<Value>& array, bool explain) const {
    if (explain) {
        EditableDocument inner;
        inner.addField("sortKey", Value(sortKeyDocument(true)));
        if (_mergingPresorted)
            inner.addField("mergePresorted", Value(true));
        if (_absorbedLimit)
            inner.addField("limit", Value(_absorbedLimit->getLimit()));
        array.push_back(Value((DocumentStream() << getSourceName() << Value(inner.freeze())).done()));
        return;
    }
    EditableDocument keys(sortKeyDocument(false));
    if (_mergingPresorted)
        keys.getField("$mergePresorted") = Value(true);
    array.push_back(Value((DocumentStream() << getSourceName() << Value(keys.freeze())).done()));
    if (_absorbedLimit)
        _absorbedLimit->serializeToArray(array);
}

Value DocumentSourceSort::serialize(bool) const {
    verify(false);
    return Value();
}

DocumentSourceHandle DocumentSourceSort::getShardPart() {
    verify(!_mergingPresorted);
    return this;
}

DocumentSourceHandle DocumentSourceSort::getMergePart() {
    verify(!_mergingPresorted);
    boost::intrusive_ptr<DocumentSourceSort> merger(new DocumentSourceSort(expressionContext));
    merger->vSortKey = vSortKey;
    merger->vSortAscending = vSortAscending;
    merger->_absorbedLimit = _absorbedLimit;
    merger->_mergingPresorted = true;
    return merger;
}

Value DocumentSourceSort::computeKey(const Document& document) const {
    Variables variables(0, document);
    if (vSortKey.size() == 1)
        return vSortKey[0]->evaluateInternal(&variables);
    std::vector<Value> keys;
    keys.reserve(vSortKey.size());
    for (const ExpressionHandle& key : vSortKey)
        keys.push_back(key->evaluateInternal(&variables));
    return Value::adoptArray(keys);
}

int DocumentSourceSort::compareKeys(const Value& lhs, const Value& rhs) const {
    if (vSortKey.size() == 1) {
        const int result = Value::compare(lhs, rhs);
        return vSortAscending[0] ? result : -result;
    }
    for (std::size_t i = 0; i < vSortKey.size(); ++i) {
        const int result = Value::compare(lhs[i], rhs[i]);
        if (result != 0)
            return vSortAscending[i] ? result : -result;
    }
    return 0;
}

SortOptions DocumentSourceSort::sorterOptions() const {
    verify(!vSortKey.empty());
    SortOptions options;
    options.limit = _absorbedLimit ? static_cast<std::uint64_t>(_absorbedLimit->getLimit()) : 0;
    options.maxMemoryUsageBytes = _maxMemoryUsageBytes;
    if (expressionContext->diskUseAllowed && !expressionContext->runsOnRouter) {
        options.extSortAllowed = true;
        options.tempDir = expressionContext->tempDirectory;
    }
    return options;
}

std::optional<Document> DocumentSourceSort::getNext() {
    expressionContext->checkForInterrupt();
    if (!_populated) {
        populate();
        _populated = true;
    }
    if (!_output || !_output->more())
        return std::nullopt;
    return _output->next().second;
}

std::vector<const FieldPath*> DocumentSourceSort::rootFieldPathKeys() const {
    std::vector<const FieldPath*> paths;
    for (const ExpressionHandle& key : vSortKey) {
        const auto* path = dynamic_cast<const ExpressionFieldPath*>(key.get());
        if (!path || path->getFieldPath().getPathLength() < 2 || path->getFieldPath().getFieldName(0) != "ROOT")
            return {};
        paths.push_back(&path->getFieldPath());
    }
    return paths;
}

std::optional<BSONElement> DocumentSourceSort::topLevelKeyFromBson(StringData name, const BSONObj& obj) {
    return keyElementOf(scalarTopLevelKeyFromBson(name, obj), name, obj);
}

std::optional<BSONElement> DocumentSourceSort::walkedTopLevelKeyFromBson(StringData name, const BSONObj& obj) {
    // One walk over the top level both checks the conversion and finds the
    // field, answering as convertsToDocument and valueAtRootPath together.
    // The steps are BSONObjIterator's, taken here so that each stays in
    // line: the walk is most of the cost of a document the sorter drops.
    const int nameBytes = static_cast<int>(name.size()) + 1;
    BSONElement found;
    bool nameTwice = false;
    const char* const last = obj.objsize() == 0 ? nullptr : obj.bytes() + obj.objsize() - 1;
    for (const char* position = obj.objsize() == 0 ? nullptr : obj.bytes() + 4; position < last;) {
        const BSONElement e(position);
        const int size = e.size();
        if (!elementConverts(e, 1))
            return std::nullopt;
        if (e.fieldNameBytes() == nameBytes && namedAs(e, name)) {
            nameTwice = nameTwice || !found.eoo();
            // Copied as its parts: a copy of the whole would be read back in
            // one piece from the parts just stored, a stall per field.
            found = BSONElement(position, nameBytes, size, BSONElement::MeasuredTag{});
        }
        position += size;
    }
    if (nameTwice)
        return std::nullopt;
    return found;
}

DocumentSourceSort::ScalarTopLevelKey DocumentSourceSort::scalarTopLevelKeyFromBson(StringData name,
                                                                                    const BSONObj& obj) {
    // Each element of a fixed size or a length word that kScalarTypes holds
    // converts, and its type's layout gives its size, as BSONElement::size
    // finds it. Any other element leaves the document to the other walk.
    const char* const key = name.rawData();
    const std::size_t keyBytes = name.size();
    const char* foundAt = nullptr;
    int foundSize = 0;
    bool nameTwice = false;
    const ScalarTopLevelKey leftToTheWholeWalk{nullptr, 0, ScalarTopLevelKey::kLeftToTheWholeWalk};
    if (obj.objsize() == 0)
        return leftToTheWholeWalk;
    const char* const last = obj.bytes() + obj.objsize() - 1;
    for (const char* position = obj.bytes() + 4; position < last;) {
        const unsigned char type = static_cast<unsigned char>(*position);
        const bson_detail::ValueLayout layout = bson_detail::kValueLayouts.layouts[type];
        const char* const fieldName = position + 1;
        if (!kScalarTypes[type] || *fieldName == '$' ||
            (layout.fixedSize < 0 && layout.fixedSize != bson_detail::kLengthWord))
            return leftToTheWholeWalk;
        const char* nameEnd = fieldName;
        while (*nameEnd != '\0')
            ++nameEnd;
        const char* const value = nameEnd + 1;
        const long long valueSize = layout.fixedSize >= 0
                                        ? layout.fixedSize
                                        : static_cast<long long>(loadUnaligned<std::int32_t>(value)) + layout.extra;
        const int size = static_cast<int>(value - position + valueSize);
        if (static_cast<std::size_t>(nameEnd - fieldName) == keyBytes && sameBytes(fieldName, key, keyBytes)) {
            nameTwice = nameTwice || foundAt != nullptr;
            foundAt = position;
            foundSize = size;
        }
        position += size;
    }
    if (nameTwice)
        return {nullptr, 0, ScalarTopLevelKey::kNameTwice};
    if (!foundAt)
        return {nullptr, 0, ScalarTopLevelKey::kMissing};
    return {foundAt, foundSize, ScalarTopLevelKey::kFound};
}

std::optional<Value> DocumentSourceSort::keyFromBson(const std::vector<const FieldPath*>& paths,
                                                     const BSONObj& obj) const {
    if (paths.size() == 1 && paths[0]->getPathLength() == 2) {
        const std::optional<BSONElement> found = topLevelKeyFromBson(paths[0]->getFieldName(1), obj);
        if (!found)
            return std::nullopt;
        // Made in place, not moved from a Value just built.
        if (found->eoo())
            return std::optional<Value>(std::in_place);
        return std::optional<Value>(std::in_place, *found);
    }
    if (!convertsToDocument(obj))
        return std::nullopt;
    if (paths.size() == 1)
        return valueAtRootPath(obj, *paths[0]);
    std::vector<Value> keys;
    keys.reserve(paths.size());
    for (const FieldPath* path : paths) {
        std::optional<Value> key = valueAtRootPath(obj, *path);
        if (!key)
            return std::nullopt;
        keys.push_back(std::move(*key));
    }
    return Value::adoptArray(keys);
}

void DocumentSourceSort::populate() {
    if (_mergingPresorted) {
        mergePresortedInputs();
        return;
    }
    verify(pSource);
    std::unique_ptr<Sorter<Value, Document>> sorter =
        Sorter<Value, Document>::make(sorterOptions(), Comparator(*this));

    // Under a limit, a collection's document whose key the sorter would drop
    // at once is never made into a Document: the cursor hands the stage each
    // document it reads, and the stage makes and adds only those the sorter
    // would keep. A document whose key cannot be read from its BSON exactly
    // as from its Document, or whose Document would fail, is made and added
    // as always.
    struct ClearConsumer {
        DocumentSourceCursor* cursor = nullptr;
        ~ClearConsumer() {
            if (cursor)
                cursor->setConsumer(nullptr);
        }
    } consuming;
    auto* cursor = dynamic_cast<DocumentSourceCursor*>(pSource);
    const std::vector<const FieldPath*> paths = rootFieldPathKeys();
    // A key the sorter refused is a bar: while nothing has spilled, the worst
    // pair the sorter keeps only gets better, so a key that sorts at or after
    // the bar is refused too, without asking the sorter. A spill may forget
    // what the memory held, and ends the bar's use. The consumer reads these
    // until the cursor is drained below.
    std::optional<Value> bar;
    std::optional<long long> integerBar;
    bool spilled = false;
    const bool ascending = vSortAscending[0] != 0;
    const bool oneTopLevelField = paths.size() == 1 && paths[0]->getPathLength() == 2;
    const StringData keyName = oneTopLevelField ? paths[0]->getFieldName(1) : StringData();
    if (cursor && _absorbedLimit && !paths.empty()) {
        const auto consumer = [&, this](const BSONObj& obj) {
            std::optional<Value> key;
            if (oneTopLevelField) {
                const std::optional<BSONElement> found =
                    keyElementOf(scalarTopLevelKeyFromBson(keyName, obj), keyName, obj);
                if (found && integerBar && isInteger(*found)) {
                    const long long number = integerOf(*found);
                    if (ascending ? number >= *integerBar : number <= *integerBar)
                        return;
                }
                if (found)
                    key = found->eoo() ? Value() : Value(*found);
            } else {
                key = keyFromBson(paths, obj);
            }
            if (key) {
                if (bar && compareKeys(*key, *bar) >= 0)
                    return;
                if (!sorter->wouldKeep(*key)) {
                    if (!spilled) {
                        bar = std::move(key);
                        integerBar.reset();
                        if (bar->getType() == NumberInt || bar->getType() == NumberLong)
                            integerBar = bar->getLong();
                    }
                    return;
                }
            }
            const Document document = cursor->makeDocument(obj);
            sorter->add(computeKey(document), document);
            if (!spilled && sorter->numFiles() != 0) {
                spilled = true;
                bar.reset();
                integerBar.reset();
            }
        };
        if (cursor->setConsumer(consumer))
            consuming.cursor = cursor;
    }
    while (std::optional<Document> document = pSource->getNext())
        sorter->add(computeKey(*document), *document);
    _output = sorter->done();
}

void DocumentSourceSort::mergePresortedInputs() {
    std::vector<std::shared_ptr<SortedStream>> inputs;
    if (auto* cursors = dynamic_cast<PresortedCursorsSource*>(pSource)) {
        for (DBClientCursor* cursor : cursors->getCursors())
            inputs.push_back(std::make_shared<IteratorFromCursor>(*this, cursor));
    } else if (auto* arrays = dynamic_cast<PresortedArraysSource*>(pSource)) {
        for (const BSONObj& array : arrays->getArrays())
            inputs.push_back(std::make_shared<IteratorFromBsonArray>(*this, array));
    } else {
        massertFailed(17196, "can only mergePresorted from MergeCursors and CommandShards");
    }
    _output = SortedStream::merge(inputs, sorterOptions(), Comparator(*this));
}

void DocumentSourceSort::dispose() {
    _output.reset();
    DocumentSource::dispose();
}

}  // namespace telvo
