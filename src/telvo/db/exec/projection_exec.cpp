/*
 * Turns a projection spec into a tree with one node per path component and applies it to documents
 * or working set members. The constructor grows the tree through add and childFor and sets flags
 * on the root that tell how much of a member the spec needs. By these flags, transform on a member
 * picks the index key, a direct copy of top-level fields, or a walk of the whole document, in
 * which append and appendArray descend document and tree together. $elemMatch and positional
 * fields need a match first, to learn the array position.
 */
#include "telvo/db/exec/projection_exec.h"

#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "telvo/bson/bson_paths.h"
#include "telvo/db/matcher/expression_parser.h"

namespace telvo {

namespace {

// Whether a point document reads as an array: its field names are "0",
// "1", "2" ... in order (an empty document does).
bool hasArrayFieldNames(const BSONObj& point) {
    // The counter is compared as text: {"0": 5, "1": 7} passes, while {"1": 5} fails at its first
    // field.
    int expected = 0;
    BSONObjIterator it(point);
    while (it.hasMore()) {
        if (std::to_string(expected++) != it.next().fieldName())
            return false;
    }
    return true;
}

}  // namespace

// Makes a node below the root (see childFor); such a node has no spec or query expression of its
// own.
ProjectionExec::ProjectionExec() = default;

ProjectionExec::~ProjectionExec() = default;

// Expects a spec that has already been validated: the verify calls state the accepted shapes and
// report no error to the caller. queryExpression is kept as a bare pointer and is read only for a
// positional projection.
ProjectionExec::ProjectionExec(const BSONObj& spec, const MatchExpression* queryExpression)
    : _source(spec.getOwned()), _queryExpression(queryExpression) {
    BSONObjIterator it(_source);
    while (it.hasMore()) {
        BSONElement e = it.next();
        const StringData name = StringData(e.fieldName());
        if (!name.equals("_id"))
            _fieldsBesideId.push_back(name);

        // Operators are objects and so set this too, which makes transform demand a whole
        // document, except for indexKey, which it handles earlier.
        if (!e.isNumber() && e.type() != Bool)
            _hasNonSimple = true;

        if (e.type() == Object) {
            BSONObj operatorObj = e.embeddedObject();
            verify(1 == operatorObj.nFields());
            BSONElement e2 = operatorObj.firstElement();
            const StringData operatorName = StringData(e2.fieldName());
            if (operatorName.equals("$slice")) {
                if (e2.isNumber()) {
                    // 5 becomes skip 0 and limit 5; -3 becomes skip -3 and limit 3. A negative
                    // skip is turned into a position in appendArray, where the array's length is
                    // known.
                    const int n = e2.numberInt();
                    // The last |n| elements; |INT_MIN| is no int, and
                    // INT_MAX elements are all of any array.
                    if (n < 0)
                        add(name, n, n == std::numeric_limits<int>::min() ? std::numeric_limits<int>::max() : -n);
                    else
                        add(name, 0, n);
                } else {
                    verify(e2.type() == Array);
                    BSONObj arr = e2.embeddedObject();
                    verify(2 == arr.nFields());
                    BSONObjIterator arrIt(arr);
                    const int skip = arrIt.next().numberInt();
                    const int limit = arrIt.next().numberInt();
                    verify(limit > 0);
                    add(name, skip, limit);
                }
            } else if (operatorName.equals("$elemMatch")) {
                _arrayOpType = ARRAY_OP_ELEM_MATCH;
                BSONObj elemMatchObj = e.wrapInObject();
                verify(elemMatchObj.isOwned());
                // The parsed expression points into this object, so it is kept for as long as the
                // matcher.
                _elemMatchObjs.push_back(elemMatchObj);
                StatusWithMatchExpression parsed = MatchExpressionParser::parse(elemMatchObj);
                verify(parsed.isOK());
                // transform looks matchers up by top-level field name, so the matcher of "a.b" is
                // filed under "a".
                const StringData::size_type dot = name.find('.');
                const StringData matcherName = dot == StringData::npos ? name : name.substr(0, dot);
                _matchers[matcherName] = std::move(parsed.getValue());
                // The node lets the one-element array that transform builds pass through append.
                add(name, true);
            } else {
                verify(operatorName.equals("$meta"));
                verify(String == e2.type());
                const std::string keyword = e2.str();
                if (keyword == "textScore") {
                    _meta[name] = META_TEXT;
                } else if (keyword == "diskloc") {
                    _meta[name] = META_DISKLOC;
                } else if (keyword == "geoNearPoint") {
                    _meta[name] = META_GEONEAR_POINT;
                } else if (keyword == "geoNearDistance") {
                    _meta[name] = META_GEONEAR_DIST;
                } else {
                    verify(keyword == "indexKey");
                    // The member becomes its index key: nothing else of the
                    // projection is read.
                    _hasReturnKey = true;
                    return;
                }
            }
        } else if (name.equals("_id") && !e.trueValue()) {
            // An excluded _id stays out of the tree. For {a: 1, _id: 0}, add would turn the root's
            // _include back to true, and every unlisted field would be returned.
            _includeID = false;
        } else {
            add(name, e.trueValue());
            if (name.find('.') != StringData::npos)
                _hasDottedField = true;
        }

        // For "a.$" the tree now holds a node "$" below "a". That child is what makes append treat
        // "a" as projecting inside its value and so reach the positional branch.
        if (name.find(".$") != StringData::npos)
            _arrayOpType = ARRAY_OP_POSITIONAL;
    }
}

// Splits at the first dot: "a.b.c" answers the node "a" and leaves "b.c" in *rest; a name without
// a dot leaves *rest empty, which ends the recursion of add. An existing node is reused, so "a.b"
// and "a.c" share the node "a".
ProjectionExec* ProjectionExec::childFor(StringData field, StringData* rest) {
    const StringData::size_type dot = field.find('.');
    const StringData head = dot == StringData::npos ? field : field.substr(0, dot);
    *rest = dot == StringData::npos ? StringData() : field.substr(dot + 1);
    std::unique_ptr<ProjectionExec>& child = _fields[head];
    if (!child)
        child.reset(new ProjectionExec());
    return child.get();
}

void ProjectionExec::add(StringData field, bool include) {
    if (field.empty()) {
        _include = include;
        return;
    }
    // _include says what happens to fields that have no node here, hence the opposite of the
    // listed one. {"a.b": 1} sets it to false on the root and on "a", and to true on "b"; {"a.b":
    // 0} sets the reverse.
    _include = !include;
    StringData rest;
    childFor(field, &rest)->add(rest, include);
}

void ProjectionExec::add(StringData field, int skip, int limit) {
    // Marks every node on the path, so append goes inside the value even where a node has no
    // children. _include is left alone: a slice by itself does not decide about the other fields.
    _special = true;
    if (field.empty()) {
        _skip = skip;
        _limit = limit;
        return;
    }
    StringData rest;
    childFor(field, &rest)->add(rest, skip, limit);
}

// Leaves the member as an owned document without key data or location. These are reset only after
// the new document is complete, because the fields and the $meta values are read from them. On an
// error the member is unchanged.
Status ProjectionExec::transform(WorkingSetMember* member) const {
    if (_hasReturnKey) {
        BSONObj key;
        // A member without a computed index key becomes an empty document.
        if (member->hasComputed(COMPUTED_INDEX_KEY)) {
            key = static_cast<const IndexKeyComputedData*>(member->getComputed(COMPUTED_INDEX_KEY))
                      ->getKey();
        }
        member->obj = key;
        member->keyData.clear();
        member->loc = DiskLoc();
        member->state = WorkingSetMember::OWNED_OBJ;
        return Status::OK();
    }

    // The strict comparison leaves room for _id, which takes one of the kDirectInclusions slots in
    // includedFields.
    if (!_include && !_hasNonSimple && !_hasDottedField && _meta.empty() &&
        _fieldsBesideId.size() < kDirectInclusions) {
        member->obj = includedFields(*member);
        member->keyData.clear();
        member->loc = DiskLoc();
        member->state = WorkingSetMember::OWNED_OBJ;
        return Status::OK();
    }

    BSONObjBuilder bob;
    if (_include || _hasNonSimple || _hasDottedField) {
        // Index keys are not enough here: nested values and exclusions need the whole document.
        verify(member->hasObj());
        MatchDetails matchDetails;
        // The position is not kept from the query's own run, so the document is matched again to
        // learn it. The document must match, and the query expression must be present.
        if (ARRAY_OP_POSITIONAL == _arrayOpType) {
            matchDetails.requestElemMatchKey();
            verify(nullptr != _queryExpression);
            verify(_queryExpression->matchesBSON(member->obj, &matchDetails));
        }
        Status projStatus = transform(member->obj, &bob, &matchDetails);
        if (!projStatus.isOK())
            return projStatus;
    } else {
        // Top-level inclusions only: the member's index keys can answer them
        // when it has no document.
        if (_includeID) {
            BSONElement elt;
            if (member->getFieldDotted("_id", &elt) && !elt.eoo())
                bob.appendAs(elt, "_id");
        }
        for (const StringData name : _fieldsBesideId) {
            // A field the member lacks is left out rather than written as null. The name comes
            // from the spec, whatever the element is called at its source.
            BSONElement elt;
            if (member->getFieldDotted(name, &elt) && !elt.eoo())
                bob.appendAs(elt, name);
        }
    }

    BSONObj projected = bob.obj();
    if (!_meta.empty()) {
        // A $meta field replaces a projected field of the same name, so that
        // no output holds a name twice.
        BSONObjBuilder withMeta;
        BSONObjIterator it(projected);
        while (it.hasMore()) {
            BSONElement elt = it.next();
            if (_meta.find(StringData(elt.fieldName())) == _meta.end())
                withMeta.append(elt);
        }
        // Must run before the location is reset below, since META_DISKLOC reads it from the
        // member. The $meta fields end up after all projected ones.
        Status metaStatus = appendMeta(*member, &withMeta);
        if (!metaStatus.isOK())
            return metaStatus;
        projected = withMeta.obj();
    }

    member->obj = std::move(projected);
    member->keyData.clear();
    member->loc = DiskLoc();
    member->state = WorkingSetMember::OWNED_OBJ;
    return Status::OK();
}

// With {a: 1, _id: 0} this is true for "a" alone; with {a: 1} it is false for "a", because _id is
// returned as well. Any operator, dotted name or exclusion makes it false.
bool ProjectionExec::projectsOnlyField(StringData field) const {
    if (_hasReturnKey || _include || _hasNonSimple || _hasDottedField || !_meta.empty())
        return false;
    if (field == "_id")
        return _includeID && _fieldsBesideId.empty();
    return !_includeID && _fieldsBesideId.size() == 1 && _fieldsBesideId.front() == field;
}

// Writes _id first and then the other fields in the order of the spec, whereas the walk of a whole
// document keeps the document's order. The elements found are views into the member, which must
// stay unchanged until they are copied.
BSONObj ProjectionExec::includedFields(const WorkingSetMember& member) const {
    // The fields are found first and the object written at its exact size:
    // a covered read projects every key it returns, and a builder's
    // buffer and growth would cost more than the copy.
    std::array<std::pair<StringData, BSONElement>, kDirectInclusions> found;
    std::size_t foundCount = 0;
    std::size_t size = kEmptyBSONObjSize;
    const auto take = [&](StringData name) {
        BSONElement elt;
        if (!member.getFieldDotted(name, &elt) || elt.eoo())
            return;
        found[foundCount++] = {name, elt};
        // One type byte, the name with its closing zero byte, and the value. For a single int32
        // field "a" this adds 1 + 1 + 1 + 4 = 7 to the 5 bytes of an empty object, 12 in all.
        size += 1 + name.size() + 1 + static_cast<std::size_t>(elt.valueBytes());
    };
    if (_includeID)
        take("_id");
    for (const StringData name : _fieldsBesideId)
        take(name);

    SharedBSONBuffer* const buffer = SharedBSONBuffer::allocate(static_cast<int>(size));
    if (!buffer)
        throw std::bad_alloc();
    char* out = buffer->data();
    // The length that opens a BSON object covers the whole object, itself and the closing byte
    // included.
    const int32_t objSize = static_cast<int32_t>(size);
    std::memcpy(out, &objSize, sizeof(objSize));
    out += sizeof(objSize);
    for (std::size_t i = 0; i < foundCount; ++i) {
        const auto& [name, elt] = found[i];
        *out++ = static_cast<char>(elt.type());
        std::memcpy(out, name.rawData(), name.size());
        out += name.size();
        *out++ = '\0';
        std::memcpy(out, elt.value(), static_cast<std::size_t>(elt.valueBytes()));
        out += elt.valueBytes();
    }
    *out = static_cast<char>(EOO);
    return BSONObj(buffer);
}

// Missing geo data is an error and fails the transform, while a missing text score is written as
// 0.
Status ProjectionExec::appendMeta(const WorkingSetMember& member, BSONObjBuilder* bob) const {
    for (const auto& [name, kind] : _meta) {
        switch (kind) {
            case META_GEONEAR_DIST:
                if (!member.hasComputed(COMPUTED_GEO_DISTANCE)) {
                    return Status(ErrorCode::InternalError, "near loc dist requested but no data available");
                }
                bob->append(name, static_cast<const GeoDistanceComputedData*>(
                                      member.getComputed(COMPUTED_GEO_DISTANCE))
                                      ->getDist());
                break;
            case META_GEONEAR_POINT: {
                if (!member.hasComputed(COMPUTED_GEO_NEAR_POINT)) {
                    return Status(ErrorCode::InternalError, "near loc proj requested but no data available");
                }
                const BSONObj& point = static_cast<const GeoNearPointComputedData*>(
                                           member.getComputed(COMPUTED_GEO_NEAR_POINT))
                                           ->getPoint();
                // A point with the fields "0" and "1" is written as an array, one with named
                // coordinates as an object.
                if (hasArrayFieldNames(point))
                    bob->appendArray(name, point);
                else
                    bob->append(name, point);
                break;
            }
            case META_TEXT: {
                double score = 0.0;
                if (member.hasComputed(COMPUTED_TEXT_SCORE)) {
                    score = static_cast<const TextScoreComputedData*>(member.getComputed(COMPUTED_TEXT_SCORE))
                                ->getScore();
                }
                bob->append(name, score);
                break;
            }
            case META_DISKLOC:
                bob->append(name, member.loc.toBSONObj());
                break;
        }
    }
    return Status::OK();
}

// Has no match details, so a positional projection filters its array like any other here, and
// $meta and indexKey have no effect. *out is set only on success.
Status ProjectionExec::transform(const BSONObj& in, BSONObj* out) const {
    BSONObjBuilder bob;
    Status status = transform(in, &bob, nullptr);
    if (status.isOK())
        *out = bob.obj();
    return status;
}

// Walks the top-level fields in document order. On an error, bob may already hold the fields
// before it, so the caller must drop it.
Status ProjectionExec::transform(const BSONObj& in, BSONObjBuilder* bob, const MatchDetails* details) const {
    BSONObjIterator it(in);
    while (it.hasMore()) {
        BSONElement elt = it.next();
        const StringData name = StringData(elt.fieldName());

        // Only the top-level _id follows _includeID; inside a sub-document append treats _id like
        // any other field.
        if (name.equals("_id")) {
            if (_includeID)
                bob->append(elt);
            continue;
        }

        const auto matcher = _matchers.find(name);
        if (matcher == _matchers.end()) {
            Status status = append(bob, elt, details, _arrayOpType);
            if (!status.isOK())
                return status;
            continue;
        }

        // A positional field later in the same spec has overwritten the array operator, so the two
        // cannot be combined in that order.
        if (ARRAY_OP_ELEM_MATCH != _arrayOpType)
            return Status(ErrorCode::BadValue, "Matchers are only supported for $elemMatch");

        // Separate from details, which holds the position the query matched, not the one this
        // matcher finds.
        MatchDetails arrayDetails;
        arrayDetails.requestElemMatchKey();
        // The matcher was parsed with its field name, so it takes the whole document. No match
        // leaves the field out without an error.
        if (!matcher->second->matchesBSON(in, &arrayDetails))
            continue;

        if (_fields.find(name) == _fields.end())
            return Status(ErrorCode::BadValue, "$elemMatch specified, but projection field not found.");

        BSONElement field = in.getField(name);
        if (field.eoo())
            return Status(ErrorCode::InternalError, "$elemMatch called on document element with eoo");
        // A match that recorded no position, or a position the field's value
        // lacks, leaves nothing to project.
        BSONElement matched;
        if (field.isABSONObj() && arrayDetails.hasElemMatchKey())
            matched = field.embeddedObject().getField(arrayDetails.elemMatchKey());
        if (matched.eoo())
            return Status(ErrorCode::InternalError, "$elemMatch called on array element with eoo");

        BSONObjBuilder wrapper;
        {
            // Wraps the match as a one-element array: position 1 of [3, 8, 9] gives [8]. The block
            // finishes the inner builder before the outer object is closed.
            BSONObjBuilder arrayBuilder(wrapper.subarrayStart(name));
            arrayBuilder.appendAs(matched, "0");
            arrayBuilder.done();
        }
        BSONObj wrapped = wrapper.obj();
        // wrapped must live until this returns, since its first element is only a view.
        Status status = append(bob, wrapped.firstElement(), details, _arrayOpType);
        if (!status.isOK())
            return status;
    }
    return Status::OK();
}

// Decides one field by its node: without a node this node's _include rules, a node with children
// or a slice goes inside objects and arrays, and otherwise the node's own _include rules. Only the
// positional branch creates errors.
Status ProjectionExec::append(BSONObjBuilder* bob, const BSONElement& elt, const MatchDetails* details,
                              ArrayOpType arrayOpType) const {
    const StringData name = StringData(elt.fieldName());
    const auto found = _fields.find(name);
    if (found == _fields.end()) {
        if (_include)
            bob->append(elt);
        return Status::OK();
    }

    const ProjectionExec& child = *found->second;
    const bool projectsInside = !child._fields.empty() || child._special;
    if (projectsInside && elt.type() == Object) {
        BSONObjBuilder subBob(bob->subobjStart(name));
        BSONObjIterator it(elt.embeddedObject());
        while (it.hasMore()) {
            // A failure inside a sub-document leaves its field out, silently.
            static_cast<void>(child.append(&subBob, it.next(), details, arrayOpType));
        }
        subBob.done();
        return Status::OK();
    }

    if (projectsInside && elt.type() == Array) {
        // details is null when no query match is at hand; the array is then filtered as usual. The
        // positional branch copies the matched element whole, without applying the nodes below.
        if (details && ARRAY_OP_POSITIONAL == arrayOpType) {
            if (!details->hasElemMatchKey()) {
                return Status(ErrorCode::BadValue, "positional operator (" + name.toString() +
                                                       ".$) requires corresponding field" +
                                                       " in query specifier");
            }
            BSONElement matched = elt.embeddedObject().getField(details->elemMatchKey());
            if (matched.eoo())
                return Status(ErrorCode::BadValue, "positional operator element mismatch");
            BSONObjBuilder arrayBuilder(bob->subarrayStart(name));
            arrayBuilder.appendAs(matched, "0");
            arrayBuilder.done();
        } else {
            BSONObjBuilder arrayBuilder(bob->subarrayStart(name));
            child.appendArray(&arrayBuilder, elt.embeddedObject(), false);
            arrayBuilder.done();
        }
        return Status::OK();
    }

    // Also reached when the node projects inside but the value is neither object nor array. For a:
    // 5, {"a.b": 1} drops the field and {"a.b": 0} keeps it.
    if (child._include)
        bob->append(elt);
    return Status::OK();
}

void ProjectionExec::appendArray(BSONObjBuilder* bob, const BSONObj& array, bool nested) const {
    int skip = nested ? 0 : _skip;
    const int limit = nested ? -1 : _limit;
    // A skip of -3 on five elements starts at position 2. On two elements it gives -1, which is
    // raised to 0, so the whole array is kept.
    if (skip < 0) {
        skip = array.nFields() + skip;
        if (skip < 1)
            skip = 0;
    }
    // Arrays inside the array are filtered by this node but never skipped or
    // limited.
    appendNestedArrayMembers(*bob, array, skip, limit,
                             [this](BSONObjBuilder& target, const BSONElement& x, const std::string& outName) {
                                 // An object is kept even if nothing in it is: {"a.b": 1} turns
                                 // [{c: 1}] into [{}]. Without match details and with the plain
                                 // array mode, append has no error to report here.
                                 if (x.type() == Object) {
                                     BSONObjBuilder subBob(target.subobjStart(outName));
                                     BSONObjIterator fields(x.embeddedObject());
                                     while (fields.hasMore())
                                         static_cast<void>(append(&subBob, fields.next(), nullptr, ARRAY_OP_NORMAL));
                                     subBob.done();
                                     return true;
                                 }
                                 // Scalars have no fields to select, so {"a.b": 1} drops the 5 of
                                 // [5, {b: 2}] and {"a.b": 0} keeps it. The answer tells whether
                                 // an element was written.
                                 if (!_include)
                                     return false;
                                 target.appendAs(x, outName);
                                 return true;
                             });
}

}  // namespace telvo
