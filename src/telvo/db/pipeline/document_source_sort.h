// DocumentSourceSort ("$sort"): puts its input in the order of one or more
// keys, each a field path (ascending or descending) or the text score
// (descending). The first getNext reads the whole input into the external
// sorter, which holds at most 100 MiB of keys and documents and past that
// fails or, when the request allows disk use, spills sorted runs to the
// context's temporary directory. A directly following $limit is absorbed:
// a limit of 1 keeps only the first of the best documents, a limit of K a
// heap of K. Without a limit, documents with equal keys keep their input
// order.
//
// In a split pipeline every shard runs the stage itself; the merging side
// runs a copy marked as merging presorted input, which sorts nothing but
// merges the shards' sorted streams (PresortedCursorsSource or
// PresortedArraysSource before it), ties going to the shard listed first.
// Used by the one thread that runs the request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "telvo/db/pipeline/document_source.h"
#include "telvo/db/pipeline/document_source_limit.h"
#include "telvo/db/pipeline/expression.h"
#include "telvo/db/sorter/sorter.h"

namespace telvo {

class DocumentSourceSort final : public DocumentSource, public SplittableDocumentSource {
public:
    static constexpr std::uint64_t kMaxMemoryUsageBytes = 100 * 1024 * 1024;

    // The stage's value must be an object (15973); see create.
    static DocumentSourceHandle createFromBson(const BSONElement& spec,
                                               const ExpressionContextHandle& context);
    // A stage sorting by the stage document's keys in their order: {path: 1}
    // or {path: -1} (15974 for a value of another type, 15975 for another
    // number), {name: {$meta: "textScore"}} (17312 for another object), and
    // "$mergePresorted": true for a merging copy (13111 when not a bool).
    // At least one key is needed (15976). A limit above 0 is absorbed.
    static boost::intrusive_ptr<DocumentSourceSort> create(const ExpressionContextHandle& context,
                                                           const BSONObj& sortSpec,
                                                           long long limit = -1);

    // The absorbed limit, or -1 without one.
    long long getLimit() const;
    // The absorbed $limit stage, or null.
    boost::intrusive_ptr<DocumentSourceLimit> absorbedLimitStage() const {
        return _absorbedLimit;
    }
    // The sorter's budget of bytes held in memory.
    void setMaxMemoryUsageBytes(std::uint64_t maxMemoryUsageBytes) {
        _maxMemoryUsageBytes = maxMemoryUsageBytes;
    }

    // Over the budget without permission to spill, user error 16819 (no
    // limit) or 16820 (a limit above 1). A merging copy fails with 17196
    // unless its source offers presorted streams.
    std::optional<Document> getNext() override;
    // Releases the sorted stream (and with it any spill files) and disposes
    // the source.
    void dispose() override;
    const char* getSourceName() const override;
    // Absorbs a following $limit, or offers it to the absorbed one.
    bool coalesce(const DocumentSourceHandle& next) override;
    DependencyResult getDependencies(DependencyTracker* deps) const override;
    // {$sort: <keys>} and, with an absorbed limit, {$limit: N}; explain gives
    // {$sort: {sortKey: <keys>, mergePresorted: true, limit: N}} instead.
    void serializeToArray(std::vector<Value>& array, bool explain = false) const override;
    // The stage has no single stage document: serializeToArray stands for it
    // (internal assertion).
    Value serialize(bool explain = false) const override;

    // The keys as a document: "path": 1 or -1 for a field path, and
    // "$computed<i>": <expression> for the i-th key of another kind.
    Document sortKeyDocument(bool explain) const;

    // The element of obj's one top-level field name that a key of that
    // path is made of: EOO when the field is missing, nothing when the key
    // may read otherwise from the Document or the Document would fail (a
    // value it cannot hold, a top-level "$textScore", the name twice).
    static std::optional<BSONElement> topLevelKeyFromBson(StringData name, const BSONObj& obj);
    // What the walk over a top level of scalars answers: the document is
    // left to the other walk, it holds the name twice, it lacks the field,
    // or the field's element lies at element, size bytes long. Sixteen
    // bytes, handed back in registers: an answer stored in parts and read
    // back whole just after would stall its reader once per document.
    struct ScalarTopLevelKey {
        enum Outcome : int { kLeftToTheWholeWalk, kNameTwice, kMissing, kFound };
        const char* element;
        int size;
        Outcome outcome;
    };
    // Its two walks, which it takes in turn: the one over a top level of
    // scalars sized by their types' layouts, none named with a '$', which
    // leaves any other document to the other; and the one over every
    // document.
    static ScalarTopLevelKey scalarTopLevelKeyFromBson(StringData name, const BSONObj& obj);
    static std::optional<BSONElement> walkedTopLevelKeyFromBson(StringData name, const BSONObj& obj);

    DocumentSourceHandle getShardPart() override;
    // A merging copy over the same keys and the same absorbed limit.
    DocumentSourceHandle getMergePart() override;

private:
    using SortedStream = SortIteratorInterface<Value, Document>;
    class Comparator;
    class IteratorFromCursor;
    class IteratorFromBsonArray;

    explicit DocumentSourceSort(const ExpressionContextHandle& context) : DocumentSource(context) {}

    void addSortKey(const std::string& fieldName, bool ascending);
    SortOptions sorterOptions() const;
    void populate();
    void mergePresortedInputs();
    Value computeKey(const Document& document) const;
    // The paths of the keys when every key is a field path from the root;
    // empty otherwise.
    std::vector<const FieldPath*> rootFieldPathKeys() const;
    // computeKey of the Document obj makes, read from obj itself over the
    // keys' paths; nothing when it may differ or the Document would fail.
    std::optional<Value> keyFromBson(const std::vector<const FieldPath*>& paths, const BSONObj& obj) const;
    int compareKeys(const Value& lhs, const Value& rhs) const;

    bool _populated = false;
    std::vector<ExpressionHandle> vSortKey;
    // 1 for an ascending key, 0 for a descending one, beside vSortKey.
    std::vector<char> vSortAscending;
    boost::intrusive_ptr<DocumentSourceLimit> _absorbedLimit;
    bool _mergingPresorted = false;
    std::uint64_t _maxMemoryUsageBytes = kMaxMemoryUsageBytes;
    std::unique_ptr<SortedStream> _output;
};

}  // namespace telvo
