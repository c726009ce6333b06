/*
 * Parses the geo operator documents of a query and answers its predicate tests. GeoQuery and
 * NearQuery each try the legacy spelling first and the GeoJSON spelling only if that answers
 * false, storing what they read in their own members. The geometry itself is parsed and tested by
 * GeometryContainer, whose calls here hand the container on to the module that geoS2Module()
 * gives. A GeoQuery has to be parsed before satisfiesPredicate is asked, as its predicate starts
 * out INVALID.
 */
#include "telvo/db/geo/geoquery.h"

#include <sstream>

#include "telvo/db/geo/geo_s2_module.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"

namespace telvo {
namespace {

// The operator document's one field, when it is {name: document or array}.
bool soleObjectField(const BSONObj& obj, BSONElement* field) {
    // The field is written even when the answer is then false for a scalar, so callers read it
    // only after a true.
    if (obj.nFields() != 1)
        return false;
    *field = obj.firstElement();
    return field->isABSONObj();
}

}  // namespace

bool GeometryContainer::parseFrom(const BSONObj& obj) {
    return geoS2Module().parseGeometry(this, obj);
}

bool GeometryContainer::supportsContains() const {
    return geoS2Module().supportsContains(*this);
}

bool GeometryContainer::hasS2Region() const {
    return geoS2Module().hasS2Region(*this);
}

bool GeometryContainer::hasFlatRegion() const {
    return geoS2Module().hasFlatRegion(*this);
}

const S2Region& GeometryContainer::getRegion() const {
    return geoS2Module().getRegion(*this);
}

bool GeometryContainer::contains(const GeometryContainer& other) const {
    return geoS2Module().contains(*this, other);
}

bool GeometryContainer::intersects(const GeometryContainer& other) const {
    return geoS2Module().intersects(*this, other);
}

// For {$geoWithin: {$geometry: ...}} the legacy pass already offers the geometry parser the
// wrapped {$geometry: ...}; when that is refused, the second pass unwraps it and parses the inner
// document.
bool GeoQuery::parseFrom(const BSONObj& operatorDocument) {
    return parseLegacyQuery(operatorDocument) || parseNewQuery(operatorDocument);
}

bool GeoQuery::parseLegacyQuery(const BSONObj& obj) {
    BSONElement within;
    if (!soleObjectField(obj, &within))
        return false;
    const StringData name = within.fieldNameSlice();
    if (name != StringData("$within") && name != StringData("$geoWithin"))
        return false;
    // Stays false when the operand is empty, so {$geoWithin: {}} is no query.
    bool parsed = false;
    BSONObjIterator shapes(within.embeddedObject());
    while (shapes.hasMore()) {
        const BSONElement shape = shapes.next();
        if (shape.fieldNameSlice() == StringData("$uniqueDocs")) {
            warning() << "deprecated $uniqueDocs option: " << obj.toString() << std::endl;
            continue;
        }
        // One scalar field refuses the whole operand, even after a good shape: {$box: [[0, 0],
        // [10, 10]], foo: 1} ends here at foo.
        if (!shape.isABSONObj()) {
            warning() << "bad geo query: " << obj.toString() << std::endl;
            return false;
        }
        // The last shape wins.
        parsed = _geometry.parseFrom(shape.wrapInObject());
    }
    _predicate = WITHIN;
    return parsed;
}

bool GeoQuery::parseNewQuery(const BSONObj& obj) {
    // Only the first field is read: further operators beside it are the
    // query parser's.
    const BSONElement first = obj.firstElement();
    if (!first.isABSONObj())
        return false;
    const int op = first.matchOperator(0);
    if (op == BSONObj::opGEO_INTERSECTS)
        _predicate = INTERSECT;
    else if (op == BSONObj::opWITHIN)
        _predicate = WITHIN;
    else
        return false;
    bool parsed = false;
    BSONObjIterator fields(first.embeddedObject());
    while (fields.hasMore()) {
        const BSONElement field = fields.next();
        // Other fields of the operand, and a $geometry that is no object, are passed over without
        // an error; with no usable $geometry the answer is false.
        if (field.fieldNameSlice() == StringData("$geometry") && field.isABSONObj()) {
            if (_geometry.parseFrom(field.embeddedObject()))
                parsed = true;
        }
    }
    // Only containment needs an area. A GeoJSON point under $geoWithin raises 16672 here, while
    // the same point under $geoIntersects is accepted.
    if (parsed && _predicate == WITHIN && !_geometry.supportsContains())
        uassertFailed(16672, "$within not supported with provided geometry: " + obj.toString());
    return parsed;
}

bool GeoQuery::satisfiesPredicate(const GeometryContainer& other) const {
    const Predicate predicate = _predicate;
    // Without this an INVALID predicate would be answered as INTERSECT by the conditional below. A
    // test matches the text of this expression, so the local's name is part of what it checks.
    verify(predicate == WITHIN || predicate == INTERSECT);
    return predicate == WITHIN ? _geometry.contains(other) : _geometry.intersects(other);
}

namespace {

// A distance operand: a number, not negative; else a UserException with the
// given codes.
double distanceOperand(const BSONElement& e, StringData name, int notNumberCode, int negativeCode) {
    uassert(notNumberCode, name.toString() + " must be a number", e.isNumber());
    const double value = e.numberDouble();
    // NaN fails this comparison as well, so it is refused with the code for a negative value.
    uassert(negativeCode, name.toString() + " must be non-negative", value >= 0);
    return value;
}

}  // namespace

bool NearQuery::parseFrom(const BSONObj& operatorDocument) {
    if (parseLegacyQuery(operatorDocument))
        return true;
    // The legacy pass may have stored values before it answered false: {$maxDistance: 9} alone
    // stores 9 but gives no centre. These lines put the defaults back before the second form is
    // tried; the field name is kept.
    const NearQuery defaults;
    minDistance = defaults.minDistance;
    maxDistance = defaults.maxDistance;
    isNearSphere = defaults.isNearSphere;
    centroid = defaults.centroid;
    return parseNewQuery(operatorDocument);
}

// Walks the fields in document order, and only a centre makes the result true. Order matters for
// the distance: {$near: [1, 2, 3], $maxDistance: 9} ends with 9, while {$maxDistance: 9, $near:
// [1, 2, 3]} ends with 3, since the later field overwrites the earlier.
bool NearQuery::parseLegacyQuery(const BSONObj& obj) {
    bool parsed = false;
    BSONObjIterator fields(obj);
    while (fields.hasMore()) {
        const BSONElement e = fields.next();
        const StringData name = e.fieldNameSlice();
        if (name == StringData("$near") || name == StringData("$geoNear") || name == StringData("$nearSphere")) {
            if (!e.isABSONObj())
                return false;
            const BSONObj value = e.embeddedObject();
            // The centre is read into a local and copied only on success, so a refused operand
            // leaves the centroid as it was.
            PointWithCRS centre;
            double distance = 0;
            bool gaveCentre = false;
            if (geoS2Module().isPoint(value)) {
                gaveCentre = geoS2Module().parsePoint(value, centre);
            } else if (geoS2Module().parseLegacyPointAndDistance(value, centre, distance)) {
                maxDistance = distance;
                gaveCentre = true;
            }
            if (gaveCentre)
                centroid = centre;
            if (gaveCentre) {
                isNearSphere = name == StringData("$nearSphere");
                parsed = true;
            }
        } else if (name == StringData("$minDistance")) {
            minDistance = distanceOperand(e, name, 16893, 16894);
        } else if (name == StringData("$maxDistance")) {
            maxDistance = distanceOperand(e, name, 16895, 16896);
        } else if (name == StringData("$uniqueDocs")) {
            warning() << "ignoring deprecated option $uniqueDocs" << std::endl;
        }
    }
    return parsed;
}

// The operator must stand alone, with its distances inside its operand; a $maxDistance beside it
// makes the document no query of this form.
bool NearQuery::parseNewQuery(const BSONObj& obj) {
    BSONElement near;
    if (!soleObjectField(obj, &near) || near.matchOperator(0) != BSONObj::opNEAR)
        return false;
    bool parsed = false;
    BSONObjIterator fields(near.embeddedObject());
    while (fields.hasMore()) {
        const BSONElement e = fields.next();
        const StringData name = e.fieldNameSlice();
        if (name == StringData("$geometry")) {
            if (!e.isABSONObj())
                continue;
            const BSONObj geometry = e.embeddedObject();
            // Two checks with two codes: a line string fails here with 16885, while a legacy pair
            // such as [1, 2] passes as a point and is refused below with 16681, because its crs is
            // not SPHERE.
            uassert(16885, "$near requires a point, given " + geometry.toString(), geoS2Module().isPoint(geometry));
            centroid = PointWithCRS();
            geoS2Module().parsePoint(geometry, centroid);
            uassert(16681, "$near requires geojson point, given " + geometry.toString(), centroid.crs == SPHERE);
            parsed = true;
        } else if (name == StringData("$minDistance")) {
            minDistance = distanceOperand(e, name, 16897, 16898);
        } else if (name == StringData("$maxDistance")) {
            maxDistance = distanceOperand(e, name, 16899, 16900);
        }
    }
    return parsed;
}

std::string NearQuery::toString() const {
    std::ostringstream text;
    // The stream's default precision of six digits applies, so an unset maximum prints as
    // 1.79769e+308.
    text << " field=" << field << " maxdist=" << maxDistance << " isNearSphere=" << (isNearSphere ? 1 : 0);
    return text.str();
}

}  // namespace telvo
