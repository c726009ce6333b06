// The program maps S2 only when it first meets a geometry: the tools' test
// binary, like telvoadmin, links the geo area but not the spherical geometry
// module, so a child of it shows what the tool's own process holds.
#include <gtest/gtest.h>

#include <cstdlib>

#include "telvo/bson/json.h"
#include "telvo/db/geo/geo_s2_module.h"
#include "telvo/db/geo/geoquery.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/platform/shared_library.h"
#include "telvo/tools/admin_tool.h"
#include "telvo/tools/tool_options.h"
#include "telvo/unittest/temp_dir.h"

namespace telvo {
namespace {

constexpr const char* kGeoS2ModuleLoadingS2Library = "libs2.so.0";

// Exit codes of the child, one per step that can go wrong.
enum GeoS2ModuleLoadingStep {
    kGeoS2ModuleLoadingDone = 0,
    kGeoS2ModuleLoadingS2AtStart = 10,
    kGeoS2ModuleLoadingCheckFailed,
    kGeoS2ModuleLoadingS2AfterCheck,
    kGeoS2ModuleLoadingQueryNotParsed,
    kGeoS2ModuleLoadingNotMapped,
    kGeoS2ModuleLoadingWrongAnswer,
};

bool geoS2ModuleLoadingS2Mapped() {
    return platform::SharedLibrary::isLoaded(kGeoS2ModuleLoadingS2Library) ||
           platform::SharedLibrary::isLoaded(kGeoS2ModuleName);
}

// In a child: the upgrade check over an empty data directory, then a
// $geoWithin query asked of a point inside its polygon and of one outside;
// exits with the step that failed.
void runCheckThenAskAGeoQuery(const std::string& dbpath) {
    if (geoS2ModuleLoadingS2Mapped())
        std::_Exit(kGeoS2ModuleLoadingS2AtStart);
    toolGlobalParams.useDirectClient = false;
    storageGlobalParams.dbpath = dbpath;
    upgradeCheckRequested = true;
    AdminTool tool;
    if (tool.run() != 0)
        std::_Exit(kGeoS2ModuleLoadingCheckFailed);
    if (geoS2ModuleLoadingS2Mapped())
        std::_Exit(kGeoS2ModuleLoadingS2AfterCheck);

    GeoQuery query("loc");
    if (!query.parseFrom(fromjson("{$geoWithin: {$geometry: {type: 'Polygon', coordinates: "
                                  "[[[0, 0], [0, 10], [10, 10], [10, 0], [0, 0]]]}}}")))
        std::_Exit(kGeoS2ModuleLoadingQueryNotParsed);
    if (!platform::SharedLibrary::isLoaded(kGeoS2ModuleLoadingS2Library) ||
        !platform::SharedLibrary::isLoaded(kGeoS2ModuleName))
        std::_Exit(kGeoS2ModuleLoadingNotMapped);
    GeometryContainer inside;
    GeometryContainer outside;
    if (!inside.parseFrom(fromjson("{type: 'Point', coordinates: [5, 5]}")) ||
        !outside.parseFrom(fromjson("{type: 'Point', coordinates: [20, 5]}")) ||
        !query.satisfiesPredicate(inside) || query.satisfiesPredicate(outside))
        std::_Exit(kGeoS2ModuleLoadingWrongAnswer);
    std::_Exit(kGeoS2ModuleLoadingDone);
}

TEST(GeoS2ModuleLoadingTest, TheUpgradeCheckLeavesS2UnmappedAndTheFirstGeoQueryMapsIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    unittest::TempDir dir("datadir");
    EXPECT_EXIT(runCheckThenAskAGeoQuery(dir.path().string()),
                ::testing::ExitedWithCode(kGeoS2ModuleLoadingDone), "");
}

}  // namespace
}  // namespace telvo
