#include "telvo/db/geo/geo_s2_module.h"

#include <memory>

#include "telvo/util/runtime_library.h"

namespace telvo {

namespace {

const char* const kGeoS2ModuleRole = "the spherical geometry module";

const platform::SharedLibrary& geoS2Library() {
    // Opened once, by the first caller; the library stays loaded whatever
    // becomes of the handle.
    static const std::unique_ptr<platform::SharedLibrary> library =
        openRuntimeLibrary(kGeoS2ModuleRole, kGeoS2ModuleName);
    return *library;
}

}  // namespace

void* findGeoS2ModuleSymbol(const char* symbol) {
    return findRuntimeLibrarySymbol(geoS2Library(), kGeoS2ModuleRole, symbol);
}

const GeoS2Module& geoS2Module() {
    using EntryPoint = decltype(&telvoGeoS2Module);
    static const GeoS2Module* const module =
        reinterpret_cast<EntryPoint>(findGeoS2ModuleSymbol(kGeoS2ModuleEntryPoint))();
    return *module;
}

}  // namespace telvo
