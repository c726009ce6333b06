// The spherical geometry module's face and entry point (geo_s2_module.h).
#include "telvo/db/geo/geo_s2_module.h"
#include "telvo/db/geo/geoparser.h"
#include "telvo/db/geo/geoquery.h"
#include "telvo/db/geo/spherical_records.h"

namespace telvo {

// Holds no data, so one const object serves every caller. Container calls go to the container's
// own "Shapes" members, point calls to GeometryParser's static functions.
class GeoS2ModuleFace final : public GeoS2Module {
public:
    bool parseGeometry(GeometryContainer* container, const BSONObj& obj) const override {
        return container->parseFromShapes(obj);
    }
    bool supportsContains(const GeometryContainer& container) const override {
        return container.supportsContainsShapes();
    }
    bool hasS2Region(const GeometryContainer& container) const override {
        return container.hasS2RegionShapes();
    }
    bool hasFlatRegion(const GeometryContainer& container) const override {
        return container.hasFlatRegionShapes();
    }
    const S2Region& getRegion(const GeometryContainer& container) const override {
        return container.getRegionShapes();
    }
    bool contains(const GeometryContainer& query, const GeometryContainer& other) const override {
        return query.containsShapes(other);
    }
    bool intersects(const GeometryContainer& query, const GeometryContainer& other) const override {
        return query.intersectsShapes(other);
    }

    bool isPoint(const BSONObj& obj) const override {
        return GeometryParser::isPoint(obj);
    }
    // The result is true even when obj is neither point form, with out left untouched; isPoint is
    // what tells the forms apart.
    bool parsePoint(const BSONObj& obj, PointWithCRS& out) const override {
        return GeometryParser::parsePoint(obj, out);
    }
    // Needs exactly three numbers: 10, 20, 5 gives the flat point (10, 20), its sphere point and
    // distance 5, while 200, 20, 5 gets no sphere point.
    bool parseLegacyPointAndDistance(const BSONObj& obj, PointWithCRS& out, double& distance) const override {
        return GeometryParser::parseLegacyPointAndDistance(obj, out, distance);
    }
};

}  // namespace telvo

// C linkage keeps the exported name unmangled, so it must stay equal to the string
// kGeoS2ModuleEntryPoint that the loader looks up.
extern "C" const telvo::GeoS2Module* telvoGeoS2Module() {
    static const telvo::GeoS2ModuleFace face;
    return &face;
}
