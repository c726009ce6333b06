/*
 * Turns a geo operator document into a match node and tests values with it. The parser reaches
 * parseGeoOperator through the hook installed at start-up; it parses the operator document first,
 * and only a valid query goes on to madeNode, together with the document wrapped under its path.
 * The node's path is a view into that wrapped document, which is why every node and clone holds on
 * to _rawObj.
 */
#include "telvo/db/matcher/expression_geo.h"

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/matcher/expression_parser_extensions.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/foundation/global_initializer_registerer.h"

namespace telvo {

namespace {

// {path: the operator document}.
BSONObj rawDocument(StringData path, const BSONObj& section) {
    BSONObjBuilder builder;
    builder.append(path, section);
    return builder.obj();
}

// A node of the given kind for the parsed query; a failed init is its status.
template <class Node, class Query>
StatusWithMatchExpression madeNode(const Query& query, const BSONObj& raw) {
    auto node = std::make_unique<Node>();
    // The node's path is the field name of its own raw document.
    const Status status = node->init(raw.firstElement().fieldNameSlice(), query, raw);
    if (!status.isOK())
        return StatusWithMatchExpression(status);
    return StatusWithMatchExpression(std::unique_ptr<MatchExpression>(std::move(node)));
}

}  // namespace

Status GeoMatchExpression::init(StringData path, const GeoQuery& query, const BSONObj& rawObj) {
    _query = query;
    // Keeps the path's characters alive: for {loc: {$near: [0, 0]}} the path is the field name loc
    // inside this very buffer.
    _rawObj = rawObj;
    return setPath(path);
}

bool GeoMatchExpression::matchesSingleElement(const BSONElement& element) const {
    // Arrays pass this check too, so a coordinate pair such as [5, 5] reaches the geometry parser.
    if (!element.isABSONObj())
        return false;
    GeometryContainer geometry;
    // A document that holds no geometry, such as {foo: 1}, is an ordinary non-match and raises no
    // error.
    if (!geometry.parseFrom(element.embeddedObject()))
        return false;
    return _query.satisfiesPredicate(geometry);
}

// False even when a node is compared with itself, so this cannot be used to recognise a clone.
bool GeoMatchExpression::equivalent(const MatchExpression*) const {
    return false;
}

void GeoMatchExpression::debugString(StringBuilder& debug, int level) const {
    debugAddSpace(debug, level);
    debug << "GEO raw = " << _rawObj.toString();
    debugAddTag(debug);
    debug << "\n";
}

std::unique_ptr<MatchExpression> GeoMatchExpression::shallowClone() const {
    auto copy = std::make_unique<GeoMatchExpression>();
    // path() views the raw document that the copy now holds as well, so the copy stays valid after
    // the original is destroyed.
    copy->init(path(), _query, _rawObj);
    cloneTagInto(*copy);
    return copy;
}

Status GeoNearMatchExpression::init(StringData path, const NearQuery& query, const BSONObj& rawObj) {
    _query = query;
    _rawObj = rawObj;
    return setPath(path);
}

bool GeoNearMatchExpression::equivalent(const MatchExpression*) const {
    return false;
}

void GeoNearMatchExpression::debugString(StringBuilder& debug, int level) const {
    debugAddSpace(debug, level);
    debug << "GEONEAR " << _query.toString();
    debugAddTag(debug);
    debug << "\n";
}

std::unique_ptr<MatchExpression> GeoNearMatchExpression::shallowClone() const {
    auto copy = std::make_unique<GeoNearMatchExpression>();
    copy->init(path(), _query, _rawObj);
    cloneTagInto(*copy);
    return copy;
}

StatusWithMatchExpression parseGeoOperator(const char* path, int type, const BSONObj& section) {
    if (type == BSONObj::opNEAR) {
        // The query object is given the path at construction, as the section holds only the
        // operators. A refusal here happens before any node is made.
        NearQuery near(path);
        if (!near.parseFrom(section))
            return StatusWithMatchExpression(ErrorCode::BadValue, "bad geo near query");
        return madeNode<GeoNearMatchExpression>(near, rawDocument(path, section));
    }
    // Both operators share one node kind; the parsed GeoQuery carries the predicate that tells
    // them apart.
    if (type == BSONObj::opWITHIN || type == BSONObj::opGEO_INTERSECTS) {
        GeoQuery query(path);
        if (!query.parseFrom(section))
            return StatusWithMatchExpression(ErrorCode::BadValue, "bad geo query");
        return madeNode<GeoMatchExpression>(query, rawDocument(path, section));
    }
    // An operator document led by $maxDistance or $minDistance holding a
    // document: client input, so a refusal rather than an internal check.
    return StatusWithMatchExpression(ErrorCode::BadValue, "bad geo near query");
}

TELVO_INITIALIZER(MatchExpressionParserGeo)(InitializerContext*) {
    // The outcome of the installation becomes the initializer's own status, so a failure reaches
    // whoever runs the initializers.
    return installGeoParser(parseGeoOperator);
}

}  // namespace telvo
