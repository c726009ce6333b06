/*
 * Parses a find request into one LiteParsedQuery, stopping at the first check that fails. Both
 * make overloads fill a fresh record, through parseMessage or parseExplicit, and both of these end
 * in init. For a message, init takes the filter out of its wrapper and lets initFullQuery read the
 * options beside it; in the explicit form those settings are stored before init runs. Then init
 * checks and normalizes the sort, limits path depth, compares the bounds and matches $meta fields
 * between sort and projection, so these checks see the same members whichever form filled them.
 */
#include "telvo/db/query/lite_parsed_query.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "telvo/bson/bson_depth.h"
#include "telvo/bson/bsonobjbuilder.h"

namespace telvo {

namespace {

Status badValue(const std::string& reason) {
    return Status(ErrorCode::BadValue, reason);
}

// An array passes because BSON stores it as a document whose field names are "0", "1" and so on,
// so embeddedObject reads either type.
bool isDocOrArray(const BSONElement& elt) {
    return elt.type() == Object || elt.type() == Array;
}

// An empty document is held as the shared empty object, which lives as
// long as the process and which a fresh record's documents already are:
// most queries have no sort, hint, bounds or projection, and a copy of each
// would cost every query an allocation.
void holdOwned(BSONObj* held, const BSONObj& obj) {
    // An empty obj leaves *held as it was, so this fits only a member that still has its default
    // value.
    if (!obj.isEmpty())
        *held = obj.getOwned();
}

// A number truncated toward zero to 64 bits: NaN gives 0, a double beyond
// the range the nearest end of it. Not a number gives 0.
long long truncatedLong(const BSONElement& elt) {
    if (elt.type() != NumberDouble)
        return elt.numberLong();
    const double d = elt.numberDouble();
    // NaN has to be caught first: it fails both range comparisons below and would reach the cast,
    // which is undefined for it.
    if (std::isnan(d))
        return 0;
    // The bound is 2^63, which a double holds exactly, while the largest long long, 2^63-1, has no
    // exact double. Hence >= here, and a strict < below, where -2^63 itself still fits.
    if (d >= 9223372036854775808.0)
        return std::numeric_limits<long long>::max();
    if (d < -9223372036854775808.0)
        return std::numeric_limits<long long>::min();
    // The cast drops the fraction: 1.9 gives 1, -1.5 gives -1 and -0.5 gives 0.
    return static_cast<long long>(d);
}

bool isMetaOf(const BSONElement& elt, StringData name) {
    if (elt.type() != Object)
        return false;
    const BSONObj meta = elt.embeddedObject();
    if (meta.nFields() != 1)
        return false;
    const BSONElement metaElt = meta.firstElement();
    // The type is tested before the string is read. valuestrsize counts the terminating NUL, so
    // one is taken off to compare the text alone.
    return metaElt.fieldNameSlice() == "$meta" && metaElt.type() == String &&
           StringData(metaElt.valuestr(), metaElt.valuestrsize() - 1) == name;
}

// Builds a new document with the fields of proj first and the $meta field last: {a: 1} with "$$"
// and "indexKey" becomes {a: 1, $$: {$meta: "indexKey"}}.
BSONObj appendMeta(const BSONObj& proj, StringData field, StringData metaName) {
    BSONObjBuilder meta;
    meta.append("$meta", metaName);
    BSONObjBuilder b;
    b.appendElements(proj);
    b.append(field, meta.obj());
    return b.obj();
}

}  // namespace

Status LiteParsedQuery::make(const QueryMessage& qm, std::unique_ptr<LiteParsedQuery>* out) {
    // The constructor is private, so std::make_unique could not call it; a member function can use
    // new directly.
    std::unique_ptr<LiteParsedQuery> pq(new LiteParsedQuery());
    Status status = pq->parseMessage(qm);
    if (status.isOK())
        *out = std::move(pq);
    return status;
}

Status LiteParsedQuery::make(const std::string& ns, int ntoskip, int ntoreturn, int queryOptions,
                             const BSONObj& query, const BSONObj& proj, const BSONObj& sort,
                             const BSONObj& hint, const BSONObj& minObj, const BSONObj& maxObj,
                             bool snapshot, std::unique_ptr<LiteParsedQuery>* out) {
    std::unique_ptr<LiteParsedQuery> pq(new LiteParsedQuery());
    Status status =
        pq->parseExplicit(ns, ntoskip, ntoreturn, queryOptions, query, proj, sort, hint, minObj, maxObj, snapshot);
    if (status.isOK())
        *out = std::move(pq);
    return status;
}

Status LiteParsedQuery::parseMessage(const QueryMessage& qm) {
    return init(qm.ns, qm.ntoskip, qm.ntoreturn, qm.queryOptions, qm.query, qm.fields, true);
}

Status LiteParsedQuery::parseExplicit(const std::string& ns, int ntoskip, int ntoreturn, int queryOptions,
                                      const BSONObj& query, const BSONObj& proj, const BSONObj& sort,
                                      const BSONObj& hint, const BSONObj& minObj, const BSONObj& maxObj,
                                      bool snapshot) {
    // The sort, hint and bounds must be in place before init, which validates and normalizes _sort
    // and compares _min with _max.
    holdOwned(&_sort, sort);
    holdOwned(&_hint, hint);
    holdOwned(&_min, minObj);
    holdOwned(&_max, maxObj);
    _snapshot = snapshot;
    // With false, init keeps the query whole as the filter, even if it has a field named "$query".
    return init(ns, ntoskip, ntoreturn, queryOptions, query, proj, false);
}

Status LiteParsedQuery::init(const std::string& ns, int ntoskip, int ntoreturn, int queryOptions,
                             const BSONObj& queryObj, const BSONObj& proj, bool fromQueryMessage) {
    _ns = ns;
    _ntoskip = ntoskip;
    _options = queryOptions;
    // The projection is stored before the wrapped options are read, because $returnKey and
    // $showDiskLoc append their fields to _proj.
    holdOwned(&_proj, proj);

    if (_ntoskip < 0)
        return badValue("bad skip value in query");
    setNumToReturn(ntoreturn);

    if (fromQueryMessage) {
        // "query" wins if it holds a document or array; otherwise "$query" is tried. In {query: 5,
        // $query: {a: 1}} the number is passed over and the filter is {a: 1}.
        BSONElement queryField = queryObj.getField("query");
        if (!isDocOrArray(queryField))
            queryField = queryObj.getField("$query");
        if (isDocOrArray(queryField)) {
            _filter = queryField.embeddedObject().getOwned();
            Status status = initFullQuery(queryObj);
            if (!status.isOK())
                return status;
        } else {
            // With no wrapper found, initFullQuery does not run, so a field such as "$orderby"
            // stays part of the filter and sets no sort.
            _filter = queryObj.getOwned();
        }
    } else {
        _filter = queryObj.getOwned();
    }

    // Looked up in the whole query document, not in _filter: in a wrapped request the read
    // preference stands beside the filter, not inside it. Presence is enough, and the value is not
    // examined.
    _hasReadPref = queryObj.hasFieldNamed("$readPreference");

    if (!_sort.isEmpty()) {
        // Validation has to come before normalization, which turns a 2 or a string into 1 and
        // would hide the bad value.
        if (!isValidSortOrder(_sort))
            return badValue("bad sort specification");
        _sort = normalizeSortOrder(_sort);
    }

    // Each part of a sort or projection path becomes a nested node of the
    // structures built from them.
    for (const auto& [fields, what] : {std::pair{&_sort, "sort field"}, std::pair{&_proj, "projection field"}}) {
        // The sort is walked first, so if both documents have a path that is too deep, the reason
        // names the sort field. Only top-level field names are checked.
        for (BSONObjIterator it(*fields); it.hasMore();) {
            const Status depth = BSONDepth::checkPathDepth(it.next().fieldNameSlice(), what);
            if (!depth.isOK())
                return depth;
        }
    }

    // Bounds are compared only when both are given; one alone is accepted. Names must agree
    // position by position, so {a, b} against {b, a} fails.
    if (!_min.isEmpty() && !_max.isEmpty()) {
        BSONObjIterator minIt(_min);
        BSONObjIterator maxIt(_max);
        while (minIt.hasMore() && maxIt.hasMore()) {
            if (minIt.next().fieldNameSlice() != maxIt.next().fieldNameSlice())
                return badValue("min and max must have the same field names");
        }
        // One iterator still has fields when one document is a prefix of the other: {a: 1} and {a:
        // 5, b: 1} agree on "a", then "b" is left over.
        if (minIt.hasMore() || maxIt.hasMore())
            return badValue("min and max must have the same field names");
    }

    // A text-score projection may go without a sort on the same name, but if the sort has that
    // name it must be text-score too.
    for (BSONObjIterator it(_proj); it.hasMore();) {
        const BSONElement projElt = it.next();
        if (!isTextScoreMeta(projElt))
            continue;
        const BSONElement sortElt = _sort.getField(projElt.fieldNameSlice());
        if (!sortElt.eoo() && !isTextScoreMeta(sortElt))
            return badValue("can't have a non-$meta sort on a $meta projection");
    }

    // The reverse direction is stricter: a text-score sort key needs a text-score projection of
    // the same name. With distinct field names, the two loops leave a shared name as text-score in
    // both documents or in neither.
    for (BSONObjIterator it(_sort); it.hasMore();) {
        const BSONElement sortElt = it.next();
        if (!isTextScoreMeta(sortElt))
            continue;
        const BSONElement projElt = _proj.getField(sortElt.fieldNameSlice());
        if (projElt.eoo() || !isTextScoreMeta(projElt))
            return badValue("must have $meta projection for all $meta sort keys");
    }

    return Status::OK();
}

void LiteParsedQuery::setNumToReturn(int ntoreturn) {
    // The sign becomes _wantMore and the magnitude stays: -5 is stored as 5 with _wantMore false,
    // while 0 and 5 are stored unchanged. _wantMore is only ever cleared here, so the record must
    // start with its default of true.
    _ntoreturn = ntoreturn;
    if (_ntoreturn < 0) {
        // The negation of the smallest int stays negative; it then asks for
        // as many as it can.
        _wantMore = false;
        _ntoreturn = _ntoreturn == std::numeric_limits<int>::min() ? std::numeric_limits<int>::max()
                                                                   : -_ntoreturn;
    }
}

void LiteParsedQuery::initIdFilterAlone(const std::string& ns, int ntoskip, int ntoreturn, int queryOptions,
                                        const BSONObj& filter, bool snapshot) {
    // Members not assigned here, such as _sort, _proj and the time limit, keep their defaults, so
    // this too needs a fresh record.
    _ns = ns;
    _ntoskip = ntoskip;
    setNumToReturn(ntoreturn);
    _options = queryOptions;
    _snapshot = snapshot;
    _filter = filter.getOwned();
    // The filter's one field is "_id", so it names no read preference.
    _hasReadPref = false;
}

Status LiteParsedQuery::initFullQuery(const BSONObj& top) {
    // Options are taken in document order. If "orderby" and "$orderby" both appear, the later one
    // replaces the earlier; names not listed below, the filter's own among them, are skipped
    // without error.
    for (BSONObjIterator it(top); it.hasMore();) {
        const BSONElement e = it.next();
        StringData name = e.fieldNameSlice();
        if (name == "$orderby" || name == "orderby") {
            if (e.type() == Object) {
                _sort = e.embeddedObject().getOwned();
            } else if (e.type() == Array) {
                // The array form lists one-field documents, as in [{a: 1}, {b: -1}], and is
                // flattened to {a: 1, b: -1}.
                Status status = initSortFromOrderByArray(e);
                if (!status.isOK())
                    return status;
            } else {
                return badValue("sort must be object or array");
            }
        } else if (name == "$explain") {
            _explain = e.trueValue();
        } else if (name == "$snapshot") {
            _snapshot = e.trueValue();
        } else if (name == "$min") {
            if (!isDocOrArray(e))
                return badValue("$min must be a BSONObj");
            _min = e.embeddedObject().getOwned();
        } else if (name == "$max") {
            if (!isDocOrArray(e))
                return badValue("$max must be a BSONObj");
            _max = e.embeddedObject().getOwned();
        } else if (name == "$hint") {
            if (isDocOrArray(e)) {
                _hint = e.embeddedObject().getOwned();
            } else {
                // A hint that is not a document, such as an index name, is wrapped with its own
                // field name: $hint: "a_1" is held as {$hint: "a_1"}.
                BSONObjBuilder b;
                b.append(e);
                _hint = b.obj();
            }
        } else if (name == "$returnKey") {
            // A false value adds nothing. A true one sets the flag and also adds a projection
            // field, so getProj can differ from what the client sent.
            if (e.trueValue()) {
                _returnKey = true;
                _proj = appendMeta(_proj, "$$", metaIndexKey);
            }
        } else if (name == "$maxScan") {
            _maxScan = e.numberInt();
        } else if (name == "$showDiskLoc") {
            if (e.trueValue())
                _proj = appendMeta(_proj, "$diskLoc", metaDiskLoc);
        } else if (name == queryOptionMaxTimeMS) {
            StatusWith<int> maxTimeMS = parseMaxTimeMS(e);
            if (!maxTimeMS.isOK())
                return maxTimeMS.getStatus();
            _maxTimeMS = maxTimeMS.getValue();
        }
    }

    // These checks wait until the loop ends because $snapshot may stand before or after the sort
    // or hint it conflicts with.
    if (_snapshot) {
        if (!_sort.isEmpty())
            return badValue("E12001 can't use sort with $snapshot");
        if (!_hint.isEmpty())
            return badValue("E12002 can't use hint with $snapshot");
    }
    return Status::OK();
}

Status LiteParsedQuery::initSortFromOrderByArray(const BSONElement& orderBy) {
    const BSONObj pairs = orderBy.embeddedObject();
    BSONObjBuilder b;
    // The key is a single character, so entries are looked up by the names "0" to "9" instead of
    // being iterated.
    char index[2] = {'0', '\0'};
    while (true) {
        const BSONElement entry = pairs.getField(StringData(index, 1));
        // A missing, scalar or empty entry becomes an empty pair and ends the list without error:
        // [{a: 1}, {}, {b: 1}] gives the sort {a: 1}.
        const BSONObj pair = isDocOrArray(entry) ? entry.embeddedObject() : BSONObj();
        if (pair.isEmpty())
            break;
        // Only the first field of each entry is used. Its value need only be a number here; init
        // later checks that it truncates to 1 or -1.
        const BSONElement direction = pair.firstElement();
        if (direction.eoo())
            return badValue("bad order array");
        if (!direction.isNumber())
            return badValue("bad order array [2]");
        b.append(direction);
        ++index[0];
        // After the entry at "9" the character moves past '9', so a tenth pair is refused and nine
        // is the most accepted.
        if (index[0] > '9')
            return badValue("too many ordering elements");
    }
    _sort = b.obj();
    return Status::OK();
}

StatusWith<int> LiteParsedQuery::parseMaxTimeMS(const BSONElement& maxTimeMSElt) {
    if (!maxTimeMSElt.eoo() && !maxTimeMSElt.isNumber()) {
        return StatusWith<int>(ErrorCode::BadValue,
                               std::string(maxTimeMSElt.fieldName()) + " must be a number");
    }
    // Truncation comes first so the range test works on an integer. The fraction is tested
    // afterwards on the original double.
    const long long maxTimeMSLongLong = truncatedLong(maxTimeMSElt);
    // As unsigned, a negative value becomes huge (-1 is 2^64-1), so this one comparison rejects
    // both negatives and values above 2147483647.
    if (static_cast<unsigned long long>(maxTimeMSLongLong) >
        static_cast<unsigned long long>(std::numeric_limits<int>::max())) {
        return StatusWith<int>(ErrorCode::BadValue,
                               std::string(maxTimeMSElt.fieldName()) + " is out of range");
    }
    if (maxTimeMSElt.type() == NumberDouble) {
        const double d = maxTimeMSElt.numberDouble();
        // Catches what truncation hid: 1.5 became 1 and -0.5 became 0, and both passed the range
        // test. NaN became 0 as well, and fails here because it is not equal to itself.
        if (!(std::floor(d) == d)) {
            return StatusWith<int>(ErrorCode::BadValue,
                                   std::string(maxTimeMSElt.fieldName()) + " has non-integral value");
        }
    }
    return StatusWith<int>(static_cast<int>(maxTimeMSLongLong));
}

StatusWith<int> LiteParsedQuery::parseMaxTimeMSCommand(const BSONObj& cmdObj) {
    return parseMaxTimeMS(cmdObj.getField(cmdOptionMaxTimeMS));
}

StatusWith<int> LiteParsedQuery::parseMaxTimeMSQuery(const BSONObj& queryObj) {
    return parseMaxTimeMS(queryObj.getField(queryOptionMaxTimeMS));
}

bool LiteParsedQuery::isTextScoreMeta(const BSONElement& elt) {
    return isMetaOf(elt, metaTextScore);
}

bool LiteParsedQuery::isDiskLocMeta(const BSONElement& elt) {
    return isMetaOf(elt, metaDiskLoc);
}

bool LiteParsedQuery::isValidSortOrder(const BSONObj& sortObj) {
    for (BSONObjIterator it(sortObj); it.hasMore();) {
        const BSONElement e = it.next();
        if (isTextScoreMeta(e))
            continue;
        if (!e.isNumber())
            return false;
        // Fractions are dropped before the comparison, so 1.9 is accepted as 1, while -0.5 becomes
        // 0 and is refused.
        const long long direction = truncatedLong(e);
        if (direction != 1 && direction != -1)
            return false;
    }
    return true;
}

BSONObj LiteParsedQuery::normalizeSortOrder(const BSONObj& sortObj) {
    BSONObjBuilder b;
    for (BSONObjIterator it(sortObj); it.hasMore();) {
        const BSONElement e = it.next();
        if (isTextScoreMeta(e)) {
            b.append(e);
            continue;
        }
        // Accepts unvalidated input too: 0, -0.5 and a string all give 1. After isValidSortOrder
        // the truncated value is already 1 or -1.
        b.append(e.fieldNameSlice(), truncatedLong(e) >= 0 ? 1 : -1);
    }
    return b.obj();
}

}  // namespace telvo
