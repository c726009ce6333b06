// The spherical geometry module, "libtelvo_geo_s2.so": the one part of the
// program linked to S2 (and through it to abseil and libcrypto), holding
// the code that makes and reads S2 shapes: the geometry parser, the geo
// query container's shape tests, the 2dsphere keys and access method, the
// 2dsphere coverings of index bounds and the 2dsphere near stage. A program
// maps it, and S2 with it, when it first needs one of them; a program that
// meets no geometry never loads either.
//
// The module holds no copy of the program's libraries: it binds its
// references to them to the program that loads it (as the script engine's
// module does, engine_module.h), and is found by file name through the
// RUNPATH of every program linked with the geo area.
//
// The program reaches the module through GeoS2Module, the face the module's
// entry point kGeoS2ModuleEntryPoint gives, and the higher areas through
// the module's C entry points of their own (findGeoS2ModuleSymbol). The
// module is loaded once, on the first call of either, and stays for the
// life of the process; both are safe from any thread. A module that is
// missing, does not load or lacks the entry point is a user assertion
// FileNotOpen that names it, raised by the call that needed it.

#pragma once

#include "telvo/bson/bsonobj.h"
#include "telvo/db/geo/geometry_records.h"

class S2Region;

namespace telvo {

class GeometryContainer;

constexpr const char* kGeoS2ModuleName = "libtelvo_geo_s2.so";
constexpr const char* kGeoS2ModuleEntryPoint = "telvoGeoS2Module";

// The module's answers to the geo area's calls: each is the call of the
// same name of GeometryContainer (geoquery.h) or GeometryParser
// (geoparser.h), with the same contract.
class GeoS2Module {
public:
    virtual bool parseGeometry(GeometryContainer* container, const BSONObj& obj) const = 0;
    virtual bool supportsContains(const GeometryContainer& container) const = 0;
    virtual bool hasS2Region(const GeometryContainer& container) const = 0;
    virtual bool hasFlatRegion(const GeometryContainer& container) const = 0;
    virtual const S2Region& getRegion(const GeometryContainer& container) const = 0;
    virtual bool contains(const GeometryContainer& query, const GeometryContainer& other) const = 0;
    virtual bool intersects(const GeometryContainer& query, const GeometryContainer& other) const = 0;

    virtual bool isPoint(const BSONObj& obj) const = 0;
    virtual bool parsePoint(const BSONObj& obj, PointWithCRS& out) const = 0;
    virtual bool parseLegacyPointAndDistance(const BSONObj& obj, PointWithCRS& out, double& distance) const = 0;

protected:
    ~GeoS2Module() = default;
};

// The module's face, loading the module on the first call.
const GeoS2Module& geoS2Module();

// The address of the module's exported C entry point of that name, loading
// the module on the first call; FileNotOpen when the module lacks it.
void* findGeoS2ModuleSymbol(const char* symbol);

}  // namespace telvo

// The entry point, defined by the module: its one face, never freed.
extern "C" const telvo::GeoS2Module* telvoGeoS2Module();
