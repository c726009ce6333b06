/*
 * Turns a projection document into the facts planning needs, or refuses it with a status. make
 * walks the spec once, checking fields and gathering flags, then fills the result from those
 * flags; it walks the spec again to list fields only when the whole document is not needed. The
 * inclusion state and the array operator seen so far carry over from field to field.
 * hasPositionalOperatorMatch searches the query's match tree on behalf of a positional field.
 */
#include "telvo/db/query/parsed_projection.h"

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/matcher/expression_parser.h"
#include "telvo/db/query/lite_parsed_query.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// The array operator met so far in the spec. kPositional and kElemMatch shut each other out; a
// second positional field is refused, while a second $elemMatch is accepted.
enum class ArrayMode { kNormal, kPositional, kElemMatch };

Status badProjection(const std::string& reason) {
    return Status(ErrorCode::BadValue, reason);
}

bool isSimpleProjectionValue(const BSONElement& e) {
    return e.type() == NumberDouble || e.type() == NumberInt || e.type() == NumberLong ||
           e.type() == Bool;
}

bool isMetaKeyword(StringData name) {
    return name == LiteParsedQuery::metaTextScore || name == LiteParsedQuery::metaDiskLoc ||
           name == LiteParsedQuery::metaIndexKey || name == LiteParsedQuery::metaGeoNearDistance ||
           name == LiteParsedQuery::metaGeoNearPoint;
}

bool contains(StringData text, StringData part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

Status ParsedProjection::make(const BSONObj& spec, const MatchExpression* query,
                              std::unique_ptr<ParsedProjection>* out) {
    // True while fields the spec does not name are kept; it turns false once an inclusion such as
    // {a: 1} is seen. {_id: 0} alone leaves it true, so the whole document is needed.
    bool include = true;
    bool hasNonSimple = false;
    bool hasDottedField = false;
    bool includeID = true;
    bool hasIndexKeyProjection = false;
    bool wantGeoNearDistance = false;
    bool wantGeoNearPoint = false;
    ArrayMode arrayOpType = ArrayMode::kNormal;
    bool inclusionStateSet = false;
    bool inclusionState = false;

    for (BSONObjIterator it(spec); it.hasMore();) {
        const BSONElement e = it.next();
        const StringData name = e.fieldNameSlice();

        if (!isSimpleProjectionValue(e))
            hasNonSimple = true;

        if (e.type() == Object) {
            const BSONObj obj = e.embeddedObject();
            if (obj.nFields() != 1)
                return badProjection(">1 field in obj: " + obj.toString());
            const BSONElement e2 = obj.firstElement();
            const StringData op = e2.fieldNameSlice();
            if (op == "$slice") {
                if (e2.isNumber()) {
                    // A count alone is always accepted.
                } else if (e2.type() == Array) {
                    const BSONObj arr = e2.embeddedObject();
                    if (arr.nFields() != 2)
                        return badProjection("$slice array wrong size");
                    BSONObjIterator arrIt(arr);
                    arrIt.next();
                    if (arrIt.next().numberInt() <= 0)
                        return badProjection("$slice limit must be positive");
                } else {
                    return badProjection("$slice only supports numbers and [skip, limit] arrays");
                }
            } else if (op == "$elemMatch") {
                if (e2.type() != Object)
                    return badProjection("elemMatch: Invalid argument, object required.");
                if (arrayOpType == ArrayMode::kPositional)
                    return badProjection("Cannot specify positional operator and $elemMatch.");
                if (contains(name, "."))
                    return badProjection("Cannot use $elemMatch projection on a nested field.");
                arrayOpType = ArrayMode::kElemMatch;

                // Wraps the field again, so x: {$elemMatch: {a: 1}} is parsed as a query on x. The
                // parsed tree is dropped; only its status matters.
                BSONObjBuilder b;
                b.append(e);
                const BSONObj elemMatchObj = b.obj();
                verify(elemMatchObj.isOwned());
                StatusWithMatchExpression swme = MatchExpressionParser::parse(elemMatchObj);
                if (!swme.isOK())
                    return swme.getStatus();
            } else if (op == "$meta") {
                if (contains(name, "."))
                    return badProjection("field for $meta cannot be nested");
                if (e2.type() != String)
                    return badProjection("unexpected argument to $meta in proj");
                // A BSON string's stored size counts its closing NUL, which must be left out for
                // the comparison with the keywords to succeed.
                const StringData metaName(e2.valuestr(), e2.valuestrsize() - 1);
                if (!isMetaKeyword(metaName))
                    return badProjection("unsupported $meta operator: " + metaName.toString());
                if (metaName == LiteParsedQuery::metaIndexKey)
                    hasIndexKeyProjection = true;
                else if (metaName == LiteParsedQuery::metaGeoNearDistance)
                    wantGeoNearDistance = true;
                else if (metaName == LiteParsedQuery::metaGeoNearPoint)
                    wantGeoNearPoint = true;
            } else {
                return badProjection("Unsupported projection option: " + e.toString());
            }
        } else if (name == "_id" && !e.trueValue()) {
            // Leaving out _id does not touch the inclusion state, so {a: 1, _id: 0} is no mix. A
            // true _id goes to the branch below and does count: {_id: 1, a: 0} is refused.
            includeID = false;
        } else {
            if (contains(name, "."))
                hasDottedField = true;
            if (!inclusionStateSet) {
                inclusionStateSet = true;
                inclusionState = e.trueValue();
                include = !inclusionState;
            } else if (inclusionState != e.trueValue()) {
                return badProjection("Projection cannot have a mix of inclusion and exclusion.");
            }
        }

        const std::size_t positional = name.find(".$");
        if (positional != std::string::npos) {
            if (!e.trueValue())
                return badProjection("Cannot exclude array elements with the positional operator.");
            if (arrayOpType == ArrayMode::kPositional)
                return badProjection("Cannot specify more than one positional proj. per query.");
            if (arrayOpType == ArrayMode::kElemMatch)
                return badProjection("Cannot specify positional operator and $elemMatch.");
            if (contains(name.substr(positional + 2), ".$")) {
                return badProjection("Positional projection '" + name.toString() +
                                "' contains the positional operator more than once.");
            }
            // Only the first path part must occur in the query: a.b.$ is looked up as a, so a
            // predicate on a.c satisfies it.
            const std::string matchfield = name.substr(0, name.find('.')).toString();
            if (!hasPositionalOperatorMatch(query, matchfield)) {
                return badProjection("Positional projection '" + name.toString() +
                                "' does not match the query document.");
            }
            arrayOpType = ArrayMode::kPositional;
        }
    }

    std::unique_ptr<ParsedProjection> pp(new ParsedProjection());
    // _spec shares the buffer of spec, so an unowned spec would leave the projection pointing at
    // memory it does not keep alive.
    verify(spec.isOwned());
    pp->_spec = spec;

    // An index key projection settles the result before the other flags are read: the field list
    // stays empty and both geoNear flags stay false.
    if (hasIndexKeyProjection) {
        pp->_needsWholeDocument = false;
        *out = std::move(pp);
        return Status::OK();
    }

    // Only plain inclusions of top-level fields avoid the whole document: {a: 1} passes, while {a:
    // 0}, {'a.b': 1} and {a: {$slice: 1}} each set at least one of these flags.
    pp->_needsWholeDocument = include || hasNonSimple || hasDottedField;
    pp->_returnsGeoNearDistance = wantGeoNearDistance;
    pp->_returnsGeoNearPoint = wantGeoNearPoint;
    if (!pp->_needsWholeDocument) {
        // A spec that names _id itself, as {_id: 1, a: 1} does, lists it twice: _id, _id, a.
        if (includeID)
            pp->_fieldsNeeded.push_back("_id");
        for (BSONObjIterator it(spec); it.hasMore();) {
            const BSONElement e = it.next();
            // A false value here can only be an excluded _id, as another excluded field beside an
            // included one was refused above.
            if (e.trueValue())
                pp->_fieldsNeeded.push_back(e.fieldName());
        }
    }
    *out = std::move(pp);
    return Status::OK();
}

// Walks the logical nodes depth first and stops at the first predicate that fits, so one branch of
// an OR is enough; children of NOR and NOT count too. query must not be null, though make reads it
// only for a positional field.
bool ParsedProjection::hasPositionalOperatorMatch(const MatchExpression* query,
                                                  const std::string& matchfield) {
    switch (query->matchType()) {
        case MatchExpression::AND:
        case MatchExpression::OR:
        case MatchExpression::NOR:
        case MatchExpression::NOT:
            for (std::size_t i = 0; i < query->numChildren(); ++i) {
                if (hasPositionalOperatorMatch(query->getChild(i), matchfield))
                    return true;
            }
            return false;
        default:
            break;
    }
    const StringData path = query->path();
    if (path.rawData() == nullptr)
        return false;
    const std::size_t dot = path.find('.');
    const StringData first = dot == std::string::npos ? path : path.substr(0, dot);
    return first == StringData(matchfield);
}

}  // namespace telvo
