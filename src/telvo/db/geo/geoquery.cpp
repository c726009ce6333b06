#include "telvo/db/geo/geoquery.h"

#include "telvo/bson/message_stream.h"

namespace telvo {

bool GeometryContainer::parseFrom(const BSONObj&) {
    *this = GeometryContainer();
    return false;
}

bool GeometryContainer::supportsContains() const {
    return false;
}

bool GeometryContainer::hasS2Region() const {
    return false;
}

bool GeometryContainer::hasFlatRegion() const {
    return false;
}

const S2Region& GeometryContainer::getRegion() const {
    verify(_region);
    return *_region;
}

bool GeometryContainer::contains(const GeometryContainer&) const {
    return false;
}

bool GeometryContainer::intersects(const GeometryContainer&) const {
    return false;
}

bool GeoQuery::parseFrom(const BSONObj&) {
    return false;
}

bool GeoQuery::satisfiesPredicate(const GeometryContainer& other) const {
    verify(_predicate == WITHIN || _predicate == INTERSECT);
    return _predicate == WITHIN ? _geometry.contains(other) : _geometry.intersects(other);
}

bool NearQuery::parseFrom(const BSONObj&) {
    return false;
}

std::string NearQuery::toString() const {
    return MessageStream() << " field=" << field << " maxdist=" << maxDistance
                           << " isNearSphere=" << (isNearSphere ? 1 : 0);
}

}  // namespace telvo
