// SortStageKeyGenerator: the sort key of a document under a sort pattern, as
// the blocking sort orders documents and the planner reasons about that
// order. Documents are ordered as an index over the sort pattern would order
// them: an array field contributes the first of its elements, in the
// pattern's order, that the query's predicates on that field admit (the
// first element when none is). A pattern field may instead be
// {$meta: "textScore"}: the document's text score, higher first.
//
// A generator never changes after construction; its keys are computed on
// the calling thread.
#pragma once

#include <memory>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/index/btree_key_generator.h"
#include "telvo/db/query/index_bounds.h"

namespace telvo {

class SortStageKeyGenerator {
public:
    // sortSpec: each element a number (negative for descending, any
    // magnitude) or {$meta: "textScore"}; anything else is the internal
    // assertion "false". queryObj: the filter whose bounds on the pattern
    // fields choose among array elements; one that cannot be canonicalized
    // is an internal assertion.
    SortStageKeyGenerator(const BSONObj& sortSpec, const BSONObj& queryObj);
    ~SortStageKeyGenerator();

    SortStageKeyGenerator(const SortStageKeyGenerator&) = delete;
    SortStageKeyGenerator& operator=(const SortStageKeyGenerator&) = delete;

    // The pattern two sort keys are compared under with BSONObj::woCompare,
    // field names not considered: the sort pattern with each text-score
    // field replaced by "$metaTextScore": -1.
    BSONObj comparisonPattern() const {
        return _comparisonPattern;
    }

    // The sort key of a document: the chosen index key (empty field names),
    // with a "$metaTextScore" double, textScore, at the place of each
    // text-score field. Owned.
    BSONObj makeSortKey(const BSONObj& obj, double textScore) const;

    // True when the sort key of obj is one element under the empty name (a
    // one-field pattern without a text-score field or a dotted path, over a
    // value that is no array): *value is then that element, borrowing obj's
    // bytes or the generator's, and makeSortKey would build {"": *value}.
    // False otherwise, *value untouched.
    bool singleKeyValue(const BSONObj& obj, BSONElement* value) const;

    // The index key of obj under the numeric pattern fields: the first of
    // its keys, in the pattern's order, within the query's bounds, else the
    // first. A document the key generator refuses (parallel arrays) serves
    // whole as its own key. Owned.
    BSONObj pickIndexKey(const BSONObj& obj) const;

    // The bounds pickIndexKey chooses keys within, one list per numeric
    // pattern field in order; null when it takes the first key.
    const IndexBounds* keyBounds() const {
        return _hasBounds ? &_sortBounds : nullptr;
    }

private:
    // Fills _sortBounds and _hasBounds from the one index-scan plan of the
    // query over a pretend multikey index on the index-key pattern.
    void planSortBounds(const BSONObj& queryObj);

    BSONObj _comparisonPattern;
    BSONObj _sortPattern;
    // The numeric pattern fields alone, in order.
    BSONObj _indexKeyPattern;
    bool _hasTextScoreField = false;
    bool _hasBounds = false;
    IndexBounds _sortBounds;
    // Present when _indexKeyPattern is not empty; its field names point into
    // _indexKeyPattern.
    std::unique_ptr<BtreeKeyGenerator> _keyGen;
    // Present when _hasBounds; refers to _sortBounds.
    std::unique_ptr<IndexBoundsChecker> _boundsChecker;
};

}  // namespace telvo
