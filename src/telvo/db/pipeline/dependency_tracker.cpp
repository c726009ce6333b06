/*
 * Turns the recorded field paths into two forms: a projection for the query, or a tree of wanted
 * fields that extractSelectedFields applies to a BSON object. Both walk the sorted paths and
 * remember the last one included, to skip paths below it. Extraction recurses through embedded
 * documents and arrays and reports a value with nothing to keep as missing, which its callers then
 * drop.
 */
#include "telvo/db/pipeline/dependency_tracker.h"

#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/pipeline/field_path.h"

namespace telvo {

namespace {

// Whether path lies under the last included path (prefix ends with a dot).
bool coveredByIncludedPrefix(const std::string& path, const std::string& includedPrefix) {
    // The dot at the end of the prefix keeps siblings apart: after "a", the prefix "a." covers
    // "a.b" but not "ab".
    return !includedPrefix.empty() && path.compare(0, includedPrefix.size(), includedPrefix) == 0;
}

bool isIdPath(const std::string& path) {
    return path == "_id" || path.compare(0, 4, "_id.") == 0;
}

Value extractSelectedArray(const BSONObj& array, const FieldSelection& selection);

Value extractSelectedValue(const BSONElement& element, const FieldSelection& selection) {
    if (element.type() == Object)
        return Value(extractSelectedFields(element.embeddedObject(), selection));
    if (element.type() == Array)
        return extractSelectedArray(element.embeddedObject(), selection);
    // A scalar has no subfields to select from, so it yields missing: {a: 5} with the path a.b
    // extracts to {}.
    return Value();
}

Value extractSelectedArray(const BSONObj& array, const FieldSelection& selection) {
    const ValueNestingLevel level;
    std::vector<Value> values;
    BSONObjIterator it(array);
    while (it.hasMore()) {
        Value kept = extractSelectedValue(it.next(), selection);
        // Dropped elements leave no gap, so the array gets shorter: [1, {b: 2}] with b selected
        // becomes [{b: 2}].
        if (!kept.missing())
            values.push_back(std::move(kept));
    }
    return Value::adoptArray(values);
}

}  // namespace

BSONObj DependencyTracker::asProjection() const {
    BSONObjBuilder projection;
    if (needsTextScore) {
        BSONObjBuilder meta;
        meta.append("$meta", "textScore");
        projection.append(Document::metaFieldTextScore, meta.obj());
    }
    // Tested after the text score, so a projection for the whole document can still ask for the
    // score.
    if (needsWholeDocument)
        return projection.obj();
    if (fields.empty()) {
        projection.append("_id", 0);
        projection.append("$noFieldsNeeded", 1);
        return projection.obj();
    }
    bool needsId = false;
    std::string includedPrefix;
    for (const std::string& path : fields) {
        // A path below _id asks for all of _id. It is only noted here because the explicit "_id"
        // entry is written once, at the end.
        if (isIdPath(path)) {
            needsId = true;
            continue;
        }
        if (coveredByIncludedPrefix(path, includedPrefix))
            continue;
        projection.append(path, 1);
        includedPrefix = path + ".";
    }
    projection.append("_id", needsId ? 1 : 0);
    return projection.obj();
}

std::optional<FieldSelection> DependencyTracker::asFieldSelection() const {
    if (needsWholeDocument || needsTextScore)
        return std::nullopt;
    EditableDocument selection;
    std::string includedPrefix;
    for (const std::string& path : fields) {
        if (coveredByIncludedPrefix(path, includedPrefix))
            continue;
        selection.setNestedField(FieldPath(path), Value(true));
        includedPrefix = path + ".";
    }
    return selection.freeze();
}

Document extractSelectedFields(const BSONObj& object, const FieldSelection& selection) {
    const ValueNestingLevel level;
    EditableDocument extracted(selection.size());
    BSONObjIterator it(object);
    while (it.hasMore()) {
        BSONElement element = it.next();
        Value wanted = selection.getField(element.fieldNameSlice());
        if (wanted.missing())
            continue;
        // A Bool marks a leaf of the tree: the element is taken whole, whatever its type.
        if (wanted.getType() == Bool) {
            extracted.addField(element.fieldNameSlice(), Value(element));
            continue;
        }
        Value kept = extractSelectedValue(element, wanted.getDocument());
        if (!kept.missing())
            extracted.addField(element.fieldNameSlice(), kept);
    }
    return extracted.freeze();
}

}  // namespace telvo
