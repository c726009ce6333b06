#include "telvo/db/query/planner_ixselect.h"

#include <algorithm>
#include <cmath>

#include "telvo/db/geo/hash.h"
#include "telvo/db/index_names.h"
#include "telvo/db/matcher/expression_geo.h"
#include "telvo/db/matcher/expression_leaf.h"
#include "telvo/db/query/index_tag.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"

namespace telvo {

namespace {

// The kinds whose leaves test the values at their path one by one.
bool testsValuesAtPath(MatchExpression::MatchType type) {
    switch (type) {
        case MatchExpression::ELEM_MATCH_VALUE:
        case MatchExpression::LTE:
        case MatchExpression::LT:
        case MatchExpression::EQ:
        case MatchExpression::GT:
        case MatchExpression::GTE:
        case MatchExpression::REGEX:
        case MatchExpression::MOD:
        case MatchExpression::MATCH_IN:
        case MatchExpression::TYPE_OPERATOR:
            return true;
        default:
            return false;
    }
}

// Whether a document without the field satisfies the predicate: equality
// with null, $in holding null, $lte or $gte null, any range against MinKey
// or MaxKey. The matcher answers it for the missing value itself, so the
// planner and the matcher cannot disagree.
bool admitsMissingField(const MatchExpression* node) {
    return testsValuesAtPath(node->matchType()) && node->matchesSingleElement(BSONElement());
}

// Whether a component of the dotted path is all digits. The key generator
// reads such a component as a position in an array, while the matcher also
// looks it up as a field of each subdocument member and still finds a
// missing value where the key holds a member: no bounds on such a field
// hold every matching document.
bool hasPositionalComponent(StringData path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('.', start);
        if (end == std::string::npos)
            end = path.size();
        bool allDigits = end > start;
        for (std::size_t i = start; i < end && allDigits; ++i)
            allDigits = path[i] >= '0' && path[i] <= '9';
        if (allDigits)
            return true;
        start = end + 1;
    }
    return false;
}

// Walks like getFields, calling onPredicate(node, full path) at every
// predicate that uses an index on its own field.
template <class Node, class OnPredicate>
void forEachIndexablePredicate(Node* node, const std::string& prefix, OnPredicate& onPredicate) {
    const MatchExpression::MatchType type = node->matchType();
    if (type == MatchExpression::NOT || type == MatchExpression::NOR)
        return;
    if (usesIndexOnOwnField(node)) {
        onPredicate(node, prefix + node->path().toString());
        return;
    }
    if (type == MatchExpression::ALL || type == MatchExpression::ELEM_MATCH_OBJECT) {
        std::string childPrefix = prefix;
        if (!node->path().empty()) {
            childPrefix += node->path().toString();
            childPrefix += '.';
        }
        for (std::size_t i = 0; i < node->numChildren(); ++i)
            forEachIndexablePredicate(node->getChild(i), childPrefix, onPredicate);
        return;
    }
    if (type == MatchExpression::AND || type == MatchExpression::OR) {
        for (std::size_t i = 0; i < node->numChildren(); ++i)
            forEachIndexablePredicate(node->getChild(i), prefix, onPredicate);
    }
}

// The longitude span to scan around latitude y for a distance d, both in
// degrees: d over the smaller cosine of the band's edges, kept off the poles.
double xScanDistance(double y, double d) {
    constexpr double kRadiansPerDegree = M_PI / 180.0;
    const double lower = std::max(-89.0, y - d) * kRadiansPerDegree;
    const double upper = std::min(89.0, y + d) * kRadiansPerDegree;
    return d / std::min(std::cos(lower), std::cos(upper));
}

// A number field of the index spec, or the default.
double numberOr(const BSONObj& infoObj, const char* name, double otherwise) {
    const BSONElement e = infoObj.getField(name);
    return e.isNumber() ? e.numberDouble() : otherwise;
}

}  // namespace

bool PlannerIXSelect::sphereCapFitsIn2d(const CapWithCRS& cap, const IndexEntry& index) {
    GeoHashConverter::Parameters params;
    params.bits = static_cast<unsigned>(numberOr(index.infoObj, "bits", 26));
    params.max = numberOr(index.infoObj, "max", 180.0);
    params.min = numberOr(index.infoObj, "min", -180.0);
    params.scaling = 4294967296.0 / (params.max - params.min);
    const GeoHashConverter converter(params);
    const double yDistance = cap.circle.radius * 57.29577951308232 + converter.getErrorRadians();
    const Point& centre = cap.circle.center;
    const double xDistance = xScanDistance(centre.y, yDistance);
    return centre.x + xDistance < 180 && centre.x - xDistance > -180 && centre.y + yDistance < 90 &&
        centre.y - yDistance > -90;
}

bool usesIndexOnOwnField(const MatchExpression* node) {
    if (node->path().empty())
        return false;
    switch (node->matchType()) {
        case MatchExpression::GEO:
        case MatchExpression::GEO_NEAR:
        case MatchExpression::TEXT:
            return true;
        default:
            return testsValuesAtPath(node->matchType());
    }
}

void PlannerIXSelect::getFields(const MatchExpression* node, std::string prefix,
                                std::unordered_set<std::string>* out) {
    auto addField = [out](const MatchExpression*, std::string fullPath) {
        out->insert(std::move(fullPath));
    };
    forEachIndexablePredicate(node, prefix, addField);
}

void PlannerIXSelect::findRelevantIndices(const std::unordered_set<std::string>& fields,
                                          const std::vector<IndexEntry>& allIndices,
                                          std::vector<IndexEntry>* out) {
    // The list is allocated once, at the number of relevant indexes: room
    // for every index of a collection with many would be a large block,
    // which makes the allocator merge all its cached small blocks first.
    auto isRelevant = [&fields](const IndexEntry& index) {
        BSONObjIterator it(index.keyPattern);
        verify(it.hasMore());
        const BSONElement elt = it.next();
        return fields.count(elt.fieldName()) > 0;
    };
    std::vector<char> relevant(allIndices.size());
    std::size_t relevantCount = 0;
    for (std::size_t i = 0; i < allIndices.size(); ++i) {
        relevant[i] = isRelevant(allIndices[i]);
        relevantCount += relevant[i];
    }
    out->reserve(out->size() + relevantCount);
    for (std::size_t i = 0; i < allIndices.size(); ++i) {
        if (relevant[i])
            out->push_back(allIndices[i]);
    }
}

bool PlannerIXSelect::compatible(const BSONElement& elt, const IndexEntry& index,
                                 MatchExpression* node) {
    const MatchExpression::MatchType exprtype = node->matchType();

    // A sparse index has no key for a document without the field, whatever
    // the kind of the index field.
    if (index.sparse && admitsMissingField(node))
        return false;

    const StringData indexedFieldType =
        elt.type() == String ? StringData(elt.valuestr(), elt.valuestrsize() - 1) : StringData();

    if (indexedFieldType.empty()) {
        return exprtype != MatchExpression::GEO && exprtype != MatchExpression::GEO_NEAR &&
            !hasPositionalComponent(elt.fieldName());
    }

    if (indexedFieldType == IndexTypeNames::kHashed) {
        if (hasPositionalComponent(elt.fieldName()))
            return false;
        // Hashed keys hold no order and no string text: only whole values
        // can be looked up, so regular expressions in an $in rule it out.
        if (exprtype == MatchExpression::EQ)
            return true;
        if (exprtype == MatchExpression::MATCH_IN)
            return static_cast<const InMatchExpression*>(node)->getData().numRegexes() == 0;
        return false;
    }
    if (indexedFieldType == IndexTypeNames::k2dSphere) {
        // Spherical keys answer spherical geometry, and near searches from a
        // spherical point or with spherical distances.
        if (exprtype == MatchExpression::GEO)
            return static_cast<const GeoMatchExpression*>(node)->getGeoQuery().hasS2Region();
        if (exprtype == MatchExpression::GEO_NEAR) {
            const NearQuery& near = static_cast<const GeoNearMatchExpression*>(node)->getData();
            return near.centroid.crs == SPHERE || near.isNearSphere;
        }
        return false;
    }
    if (indexedFieldType == IndexTypeNames::k2d) {
        // Flat keys answer near searches from a flat point, and within
        // queries of a flat shape or of a spherical circle the index's
        // square holds whole.
        if (exprtype == MatchExpression::GEO_NEAR)
            return static_cast<const GeoNearMatchExpression*>(node)->getData().centroid.crs == FLAT;
        if (exprtype == MatchExpression::GEO) {
            const GeoQuery& query = static_cast<const GeoMatchExpression*>(node)->getGeoQuery();
            if (query.getPred() != GeoQuery::WITHIN)
                return false;
            const GeometryContainer& geometry = query.getGeometry();
            if (geometry.hasFlatRegion())
                return true;
            if (const CapWithCRS* cap = geometry.getCapGeometry()) {
                verify(SPHERE == cap->crs);
                return sphereCapFitsIn2d(*cap, index);
            }
        }
        return false;
    }
    if (indexedFieldType == IndexTypeNames::kText)
        return exprtype == MatchExpression::TEXT;
    if (indexedFieldType == IndexTypeNames::kGeoHaystack)
        return false;

    warning() << "Unknown indexing for node " << node->toString() << " and field "
              << elt.toString();
    verify(0);
    return false;
}

void PlannerIXSelect::rateIndices(MatchExpression* node, std::string prefix,
                                  const std::vector<IndexEntry>& indices) {
    // Every key field of every index, in index and then key order, read
    // once for all the predicates rather than once for each.
    struct KeyField {
        BSONElement elt;
        StringData name;
        std::size_t index;
        bool first;
    };
    std::vector<KeyField> keyFields;
    // Room for two fields an index, which most have, at once.
    keyFields.reserve(2 * indices.size());
    for (std::size_t i = 0; i < indices.size(); ++i) {
        BSONObjIterator it(indices[i].keyPattern);
        for (bool first = true; it.hasMore(); first = false) {
            const BSONElement elt = it.next();
            keyFields.push_back(KeyField{elt, elt.fieldNameSlice(), i, first});
        }
    }
    auto rate = [&indices, &keyFields](MatchExpression* predicate, std::string fullPath) {
        verify(nullptr == predicate->getTag());
        auto* rt = new RelevantTag();
        predicate->setTag(rt);
        const StringData path(fullPath);
        for (const KeyField& field : keyFields) {
            if (path == field.name && compatible(field.elt, indices[field.index], predicate))
                (field.first ? rt->first : rt->notFirst).push_back(field.index);
        }
        rt->path = std::move(fullPath);
    };
    forEachIndexablePredicate(node, prefix, rate);
}

}  // namespace telvo
