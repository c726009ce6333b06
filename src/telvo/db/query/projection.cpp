/*
 * Turns a projection spec into a tree with one node per path component and copies documents
 * through that tree, keeping or dropping each field. The spec is read once, before any document;
 * afterwards the projecting methods are const and only read the tree. Each node records what
 * happens to fields it does not list, while the root alone also holds the spec, the array mode,
 * the $elemMatch matchers and the choice about _id. Projecting walks the document and the tree
 * together, with the root's array mode and the query's match details handed down as arguments. For
 * simple inclusions, a flat plan can be made that builds the result from an index key instead of
 * the document.
 */
#include "telvo/db/query/projection.h"

#include <algorithm>
#include <climits>
#include <string>

#include "telvo/bson/bson_depth.h"
#include "telvo/bson/bson_paths.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"

namespace telvo {

namespace {

// The part of a field name before its first '.'.
StringData firstComponent(StringData name) {
    const StringData::size_type dot = name.find('.');
    return dot == StringData::npos ? name : name.substr(0, dot);
}

// True wherever ".$" occurs, so both "a.$" and "a.$.b" count, but a name that merely starts with
// "$" does not.
bool isPositional(StringData name) {
    return name.find(".$") != StringData::npos;
}

// Booleans are left out on purpose of the test: {a: true} includes a like {a: 1}, yet it marks the
// spec as non-numeric, and makeKeyProjection then declines it.
bool isPlainNumber(const BSONElement& e) {
    return e.type() == NumberDouble || e.type() == NumberInt || e.type() == NumberLong;
}

}  // namespace

Projection::Projection() = default;

// Reads the spec field by field into the tree. An error can be thrown midway, after some paths
// have been added, so a Projection whose initialization threw must not be used.
void Projection::initFromSpec(const BSONObj& spec) {
    massert(10371, "can only add to Projection once", _spec.isEmpty());
    // An owned copy, because checkPositionalQuery and makeKeyProjection read the spec again long
    // after the caller's object may be gone.
    _spec = spec.getOwned();

    // Unset until the first inclusion or exclusion.
    int includeState = -1;
    BSONObjIterator it(_spec);
    while (it.hasMore()) {
        const BSONElement e = it.next();
        const StringData name = StringData(e.fieldName());
        // Each part of a path becomes a nested node.
        uassertStatusOK(BSONDepth::checkPathDepth(name, "projection field"));

        if (!isPlainNumber(e))
            _hasNonNumeric = true;

        // An object value is an operator, and only its first field is looked at. $slice leaves
        // includeState alone, so it can accompany either inclusions or exclusions.
        if (e.type() == Object) {
            const BSONElement op = e.embeddedObject().firstElement();
            const StringData opName = StringData(op.fieldName());
            if (opName.equals("$slice")) {
                if (op.isNumber()) {
                    // {$slice: 3} becomes skip 0, limit 3. {$slice: -3} becomes skip -3, limit 3,
                    // and projectArray resolves the negative skip once it knows the array's
                    // length.
                    const int n = op.numberInt();
                    if (n < 0) {
                        // The last |n| elements; |INT_MIN| is no int, and
                        // INT_MAX elements are all of any array.
                        addSlicePath(name, n, n == INT_MIN ? INT_MAX : -n);
                    } else {
                        addSlicePath(name, 0, n);
                    }
                } else if (op.type() == Array) {
                    const BSONObj bounds = op.embeddedObject();
                    uassert(13099, "$slice array wrong size", bounds.nFields() == 2);
                    BSONObjIterator boundsIt(bounds);
                    // The skip may be negative and then counts from the end: [-4, 2] on ten
                    // elements starts at position 6. The limit has no such meaning and must be
                    // positive.
                    const int skip = boundsIt.next().numberInt();
                    const int limit = boundsIt.next().numberInt();
                    uassert(13100, "$slice limit must be positive", limit > 0);
                    addSlicePath(name, skip, limit);
                } else {
                    uassertFailed(13098, "$slice only supports numbers and [skip, limit] arrays");
                }
            } else if (opName.equals("$elemMatch")) {
                uassert(16342, "elemMatch: invalid argument.  object required.", op.type() == Object);
                // Catches a positional field listed before the $elemMatch; the check at the end of
                // the loop catches the opposite order.
                uassert(16343, "Cannot specify positional operator and $elemMatch (currently unsupported).",
                        _arrayMode != ARRAY_MODE_POSITIONAL);
                uassert(16344, "Cannot use $elemMatch projection on a nested field (currently unsupported).",
                        name.find('.') == StringData::npos);
                _arrayMode = ARRAY_MODE_ELEM_MATCH;
                // The matcher keeps the field name around the condition, as in {arr: {$elemMatch:
                // ...}}, so it has to be run against a whole document and not against the array.
                _elemMatchers[firstComponent(name)] = std::make_shared<Matcher2>(e.wrapInObject());
                // Also creates the child node that projectDocument insists on finding for every
                // matched field.
                addPath(name, true);
            } else {
                uassertFailed(13097, "Unsupported projection option: " + opName.toString());
            }
        } else if (name.equals("_id") && !e.trueValue()) {
            _includeId = false;
        } else {
            const bool include = e.trueValue();
            addPath(name, include);
            // The first plain field settles the mode and later ones must agree: {a: 1, b: 0} sets
            // the state to 1 and then fails on b. Unlisted fields get the opposite treatment, so
            // {a: 1} drops the rest and {a: 0} keeps it.
            if (includeState < 0) {
                includeState = include;
                _includeUnlisted = !include;
            } else {
                uassert(10053,
                        "You cannot currently mix including and excluding fields. Contact us if this is an "
                        "issue.",
                        includeState == static_cast<int>(include));
            }
        }

        // The path itself was already added above, with "$" as a child of its array's node. The
        // mode is set after the checks, so a second positional field finds it set and is rejected.
        if (isPositional(name)) {
            uassert(16345, "Cannot exclude array elements with the positional operator (currently unsupported).",
                    e.trueValue());
            uassert(16346,
                    "Cannot specify more than one positional array element per query (currently unsupported).",
                    _arrayMode != ARRAY_MODE_POSITIONAL);
            uassert(16347, "Cannot specify positional operator and $elemMatch (currently unsupported).",
                    _arrayMode != ARRAY_MODE_ELEM_MATCH);
            _arrayMode = ARRAY_MODE_POSITIONAL;
        }
    }
}

// Finds or creates the node for the first component and returns the remainder through rest. For
// "a.b.c" that is node a and "b.c"; for "c" the rest is empty, which ends the callers' recursion.
// Paths with a common prefix share its nodes.
Projection& Projection::childFor(StringData path, StringData* rest) {
    const StringData::size_type dot = path.find('.');
    *rest = dot == StringData::npos ? StringData() : path.substr(dot + 1);
    std::shared_ptr<Projection>& child = _children[dot == StringData::npos ? path : path.substr(0, dot)];
    if (!child)
        child = std::make_shared<Projection>();
    return *child;
}

// The last node stores include itself, and the nodes above it store the opposite for their
// unlisted fields. Including "a.b" leaves the root and a at false and b at true; excluding it
// gives true, true and false.
void Projection::addPath(StringData path, bool include) {
    if (path.empty()) {
        _includeUnlisted = include;
        return;
    }
    _includeUnlisted = !include;
    StringData rest;
    childFor(path, &rest).addPath(rest, include);
}

void Projection::addSlicePath(StringData path, int skip, int limit) {
    // Set on every node along the path, since projectField would otherwise copy or drop the value
    // whole before reaching the sliced array. Whether unlisted fields are included is not changed.
    _hasSlice = true;
    if (path.empty()) {
        _sliceSkip = skip;
        _sliceLimit = limit;
        return;
    }
    StringData rest;
    childFor(path, &rest).addSlicePath(rest, skip, limit);
}

void Projection::projectDocument(const BSONObj& in, BSONObjBuilder* out, const MatchDetails* details) const {
    const ArrayMode mode = _arrayMode;
    BSONObjIterator it(in);
    while (it.hasMore()) {
        const BSONElement e = it.next();
        const StringData name = StringData(e.fieldName());
        // At the top level _id depends on _includeId alone and never reaches the tree. An _id
        // inside a subdocument is an ordinary field.
        if (name.equals("_id")) {
            if (_includeId)
                out->append(e);
            continue;
        }

        const auto matcher = _elemMatchers.find(name);
        if (matcher == _elemMatchers.end()) {
            projectField(out, e, details, mode);
            continue;
        }

        massert(16348, "matchers are only supported for $elemMatch", mode == ARRAY_MODE_ELEM_MATCH);
        MatchDetails arrayDetails;
        // The position must be requested before matching, as it is read from these details
        // afterwards. They are separate from the caller's details, which belong to the query.
        arrayDetails.requestElemMatchKey();
        // The whole document is matched because the matcher names the field. Without a match the
        // field is left out altogether, not emptied.
        if (!matcher->second->matches(in, &arrayDetails))
            continue;

        const BSONElement field = in.getField(name);
        if (arrayDetails.hasElemMatchKey()) {
            LOG(4) << "Matched array on field: " << name << '\n'
                   << " from array: " << field.toString() << '\n'
                   << " in object: " << in.toString() << '\n'
                   << " at position: " << arrayDetails.elemMatchKey() << '\n';
        }
        massert(16349, "$elemMatch specified, but projection field not found.",
                _children.find(name) != _children.end());
        massert(16350, "$elemMatch called on document element with eoo", !field.eoo());
        // A match that recorded no position names no element.
        const BSONElement matched =
            arrayDetails.hasElemMatchKey() ? field.Obj().getField(arrayDetails.elemMatchKey()) : BSONElement();
        massert(16351, "$elemMatch called on array element with eoo", !matched.eoo());

        // Wraps the matched element as a one-element array under the original field name, so that
        // projectField can treat it like the field itself. With 7 matched in arr, it builds {arr:
        // [7]}.
        BSONObjBuilder wrapper;
        {
            BSONObjBuilder arrayBuilder(wrapper.subarrayStart(name));
            arrayBuilder.appendAs(matched, "0");
            arrayBuilder.done();
        }
        const BSONObj wrapped = wrapper.obj();
        projectField(out, wrapped.firstElement(), details, ARRAY_MODE_ELEM_MATCH);
    }
}

BSONObj Projection::projectDocument(const BSONObj& in, const MatchDetails* details) const {
    BSONObjBuilder out;
    projectDocument(in, &out, details);
    return out.obj();
}

void Projection::projectField(BSONObjBuilder* out, const BSONElement& e, const MatchDetails* details,
                              ArrayMode mode) const {
    const StringData name = StringData(e.fieldName());
    const auto found = _children.find(name);
    if (found == _children.end()) {
        if (_includeUnlisted)
            out->append(e);
        return;
    }

    const Projection& child = *found->second;
    // With nothing below the child, or a value that has no fields to descend into, the value is
    // taken or left whole. For a: 5, the spec {"a.b": 1} drops a and {"a.b": 0} keeps it.
    if ((child._children.empty() && !child._hasSlice) || (e.type() != Object && e.type() != Array)) {
        if (child._includeUnlisted)
            out->append(e);
        return;
    }

    if (e.type() == Object) {
        // The subobject is opened before its fields are examined, so it appears even when none
        // survive: {"a.b": 1} on {a: {c: 1}} gives {a: {}}.
        BSONObjBuilder sub(out->subobjStart(name));
        BSONObjIterator it(e.embeddedObject());
        while (it.hasMore())
            child.projectField(&sub, it.next(), details, mode);
        sub.done();
        return;
    }

    BSONObjBuilder array;
    // The match key is the element's position as text. Key "2" in [5, 6, 9] yields [9], copied
    // whole and renumbered to "0". Without match details the array is projected like any other.
    if (details && mode == ARRAY_MODE_POSITIONAL) {
        LOG(4) << "projection: checking if element " << e.toString() << " matched spec: " << _spec.toString()
               << " match details: " << details->toString();
        uassert(16352,
                "positional operator (" + name.toString() + ".$) requires corresponding field in query specifier",
                details->hasElemMatchKey());
        const BSONElement matched = e.embeddedObject().getField(details->elemMatchKey());
        uassert(16353, "positional operator element mismatch", !matched.eoo());
        array.appendAs(matched, "0");
    } else {
        child.projectArray(&array, e.embeddedObject(), false);
    }
    out->appendArray(name, array.obj());
}

void Projection::projectArray(BSONObjBuilder* out, const BSONObj& array, bool nested) const {
    int skip = 0;
    int limit = -1;
    // A negative skip is resolved against the length and stops at the start: -3 on five elements
    // starts at 2, and -8 starts at 0.
    if (!nested) {
        skip = _sliceSkip;
        limit = _sliceLimit;
        if (skip < 0)
            skip = std::max(0, skip + array.nFields());
    }
    // Nested arrays take no slice.
    appendNestedArrayMembers(*out, array, skip, limit,
                             [this](BSONObjBuilder& target, const BSONElement& x, const std::string& name) {
                                 // Objects inside an array are projected field by field, without
                                 // match details and in normal mode, so the positional operator
                                 // does not act again below this array.
                                 if (x.type() == Object) {
                                     BSONObjBuilder sub(target.subobjStart(name));
                                     BSONObjIterator fields(x.embeddedObject());
                                     while (fields.hasMore())
                                         projectField(&sub, fields.next(), nullptr, ARRAY_MODE_NORMAL);
                                     sub.done();
                                     return true;
                                 }
                                 // Other values have no fields to select, so the node's rule for
                                 // unlisted fields decides: {"a.b": 1} on a: [1, {b: 2}] drops the
                                 // 1 and keeps the object.
                                 if (!_includeUnlisted)
                                     return false;
                                 target.appendAs(x, name);
                                 return true;
                             });
}

// Throws unless some top-level query field shares its first component with a positional field, so
// "a.$" accepts a query on "a.c". A query with $and is accepted without looking inside it, and an
// empty query is rejected.
void Projection::checkPositionalQuery(const BSONObj& query) const {
    if (_arrayMode != ARRAY_MODE_POSITIONAL)
        return;
    BSONObjIterator queryIt(query);
    while (queryIt.hasMore()) {
        const StringData queryName = StringData(queryIt.next().fieldName());
        if (queryName.equals("$and"))
            return;
        BSONObjIterator specIt(_spec);
        while (specIt.hasMore()) {
            const StringData specName = StringData(specIt.next().fieldName());
            if (isPositional(specName) && firstComponent(specName).equals(firstComponent(queryName))) {
                LOG(4) << "Query specifies field named for positional operator: " << queryName;
                return;
            }
        }
    }
    uassertFailed(16354, "Positional operator does not match the query specifier.");
}

// Returns null whenever the key cannot supply the full result. Otherwise the plan has one entry
// per key field, in key order, dropped fields included, because buildDocument pairs entries with
// key values by position.
std::unique_ptr<Projection::KeyProjection> Projection::makeKeyProjection(const BSONObj& keyPattern) const {
    if (_includeUnlisted || _hasNonNumeric)
        return nullptr;
    // _id is part of the result unless excluded, so a key without it is not enough.
    if (_includeId && !keyPattern.hasFieldNamed("_id"))
        return nullptr;

    auto keyProjection = std::make_unique<KeyProjection>();
    int keptSpecFields = 0;
    BSONObjIterator it(keyPattern);
    while (it.hasMore()) {
        const StringData name = StringData(it.next().fieldName());
        if (_spec.hasFieldNamed(name)) {
            // buildDocument writes flat fields under the given names, while a dotted path would
            // have to produce a nested object.
            if (name.find('.') != StringData::npos)
                return nullptr;
            if (name.equals("_id") && !_includeId) {
                keyProjection->addDropped();
            } else {
                keyProjection->addKept(name.toString());
                ++keptSpecFields;
            }
        } else if (name.equals("_id") && _includeId) {
            keyProjection->addKept("_id");
        } else {
            keyProjection->addDropped();
        }
    }
    // Every spec field must be accounted for. An excluded _id is never counted as kept, so it adds
    // one: {a: 1, _id: 0} over key {a: 1, b: 1} gives 1 + 1 = 2 and passes, while {a: 1, b: 1,
    // _id: 0} over {a: 1} gives 2 against 3 and fails.
    if (keptSpecFields + (_includeId ? 0 : 1) != _spec.nFields())
        return nullptr;
    return keyProjection;
}

BSONObj Projection::KeyProjection::buildDocument(const BSONObj& key) const {
    verify(_include.size() == _names.size());
    // An initial size estimate from the key's size, the kept names and a little slack.
    BSONObjBuilder out(key.objsize() + _namesLength + 16);
    std::size_t n = 0;
    BSONObjIterator it(key);
    while (it.hasMore()) {
        const BSONElement e = it.next();
        // A key with more values than the pattern had fields stops here instead of reading past
        // the plan.
        verify(n < _include.size());
        if (_include[n])
            out.appendAs(e, _names[n]);
        ++n;
    }
    return out.obj();
}

void Projection::KeyProjection::addKept(const std::string& name) {
    add(true, name);
}

// The empty name keeps both lists the same length, which buildDocument verifies.
void Projection::KeyProjection::addDropped() {
    _include.push_back(false);
    _names.emplace_back();
}

void Projection::KeyProjection::add(bool copied, const std::string& name) {
    _include.push_back(copied);
    _names.push_back(name);
    _namesLength += static_cast<int>(name.size());
}

}  // namespace telvo
