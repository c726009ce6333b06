// DependencyTracker: what a pipeline's stages and expressions read of their
// input: dotted field paths, whether the whole document is needed, and
// whether the text score is. Expressions and stages only add to it; the
// pipeline turns the combined record into the query's projection or into a
// FieldSelection from which the cursor source builds each document. A plain
// record used by one thread.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/pipeline/document.h"

namespace telvo {

// A set of needed paths as a tree: each field's value is true (the input
// field's whole value) or a nested FieldSelection (only the named subfields
// of an embedded document, or of the documents inside an array).
using FieldSelection = Document;

struct DependencyTracker {
    // Byte-wise ascending, so a parent path comes directly before its children.
    std::set<std::string> fields;
    bool needsWholeDocument = false;
    bool needsTextScore = false;

    // The projection that returns what is needed: the text-score field first
    // when the score is needed; nothing more when the whole document is;
    // otherwise the top-most needed paths with 1 and an explicit "_id".
    BSONObj asProjection() const;

    // The needed paths as a tree, or none when the whole document or the text
    // score is needed (the caller must then build full documents).
    std::optional<FieldSelection> asFieldSelection() const;
};

// The fields of object that selection names, in the object's order; nested
// selections descend into embedded documents and the documents of arrays,
// and drop the other values found there. Nesting deeper than
// Value::kMaxNestingDepth is refused with user assertion 17990.
Document extractSelectedFields(const BSONObj& object, const FieldSelection& selection);

// What a stage's getDependencies reports. The two bits say that the fields,
// or the metadata, collected so far are all the rest of the pipeline needs.
enum DependencyResult {
    DEPS_UNKNOWN = 0,
    DEPS_PARTIAL = 1,
    DEPS_ALL_FIELDS = 2,
    DEPS_ALL_METADATA = 4,
    DEPS_COMPLETE = DEPS_ALL_FIELDS | DEPS_ALL_METADATA,
};

}  // namespace telvo
