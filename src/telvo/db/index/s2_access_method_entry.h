// The spherical geometry module's entry point that makes a 2dsphere access
// method (S2AccessMethod, s2_access_method.h, is code of the module:
// geo/geo_s2_module.h). Code outside the module finds it by name with
// findGeoS2ModuleSymbol; the access method is owned by the caller.
#pragma once

namespace telvo {

class IndexAccessMethod;
class IndexCatalogEntry;

constexpr const char* kMakeS2AccessMethodEntryPoint = "telvoMakeS2AccessMethod";

}  // namespace telvo

extern "C" telvo::IndexAccessMethod* telvoMakeS2AccessMethod(telvo::IndexCatalogEntry* entry);
