// S2NearStage: the leaf stage that answers $near, $nearSphere and $geoNear on
// a 2dsphere index, handing out the matching documents in ascending distance
// on the sphere. It searches outward in disjoint annuli around the query
// point: each annulus is covered with S2 cells, scanned through an index
// scan under a fetch stage (which applies the filter), and every fetched
// document whose distance lies inside the annulus is queued; the queue is
// handed out nearest first once the annulus is scanned, and only then does
// the next annulus begin. The last annulus ends at the maximum distance,
// which it includes. The width of the next annulus adapts to the results of
// the last (doubled below 300, halved above 600).
//
// Distances are meters on a sphere of kRadiusOfEarthInMeters; a legacy
// coordinate pair's distances are radians and are turned into meters. A
// document is returned once, with the smallest distance of its geometries.
//
// Members the child hands over that are not queued are freed at once, so
// the working set holds at most one annulus's results. A missing database,
// collection or index, or a query point that is no place on the sphere,
// makes every work answer FAILURE.
//
// One thread, under the runner's locks, as every stage. Queued members
// borrow their documents from the records: invalidate gives them their own
// copies first.
//
// The stage is code of the spherical geometry module (geo_s2_module.h):
// code outside the module makes one with makeS2NearStage, which loads the
// module; only the module and the tests that link it construct one
// directly.
#pragma once

#include <limits>
#include <memory>
#include <queue>
#include <string>
#include <unordered_map>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/exec/2dnear.h"
#include "telvo/db/exec/plan_stage.h"
#include "telvo/db/exec/working_set.h"
#include "telvo/db/geo/geo_s2_module.h"
#include "telvo/db/geo/geoquery.h"
#include "telvo/db/matcher/expression.h"
#include "telvo/db/query/index_bounds.h"

class S2RegionIntersection;

namespace telvo {

struct S2NearParams {
    std::string ns;
    BSONObj indexKeyPattern;
    NearQuery nearQuery;
    // Bounds of every key-pattern field; the near field's intervals are
    // replaced for each annulus.
    IndexBounds baseBounds;
    // The rest of the query, evaluated on each fetched document; may be
    // null; not owned.
    const MatchExpression* filter = nullptr;
    // Attach each result's nearest geometry (COMPUTED_GEO_NEAR_POINT).
    bool wantPoint = false;
    // Attach each result's distance in meters (COMPUTED_GEO_DISTANCE).
    bool wantDistance = false;
};

class S2NearStage : public PlanStage {
public:
    S2NearStage(const S2NearParams& params, WorkingSet* ws);
    ~S2NearStage() override;

    // ADVANCED, IS_EOF, NEED_TIME or FAILURE, and the child's NEED_FETCH
    // (with its member's id), DEAD and FAILURE.
    StageState work(WorkingSetID* out) override;
    // The last annulus is done.
    bool isEOF() override;
    void prepareToYield() override;
    void recoverFromYield() override;
    void invalidate(const DiskLoc& dl, InvalidationType type) override;
    // STAGE_GEO_NEAR_2DSPHERE with no specific statistics and no children.
    std::unique_ptr<PlanStageStats> getStats() override;

private:
    void init();
    // Moves to the next annulus and makes its child plan (none past the end).
    void beginRing();
    StageState takeChildResult(WorkingSetID* out);
    // Frees a member the stage does not queue and answers state.
    StageState dropMember(WorkingSetID id, StageState state);

    bool _ringStarted = false;
    S2NearParams _params;
    WorkingSet* _ws;
    int _nearFieldIndex = 0;
    std::unique_ptr<PlanStage> _child;
    SpherePoint _centroid;
    // The points at least _innerRadius and at most _outerRadius away.
    std::unique_ptr<S2RegionIntersection> _ring;
    std::priority_queue<NearResult> _results;
    // One entry per queued result that has a location.
    std::unordered_map<DiskLoc, WorkingSetID, DiskLoc::Hasher> _invalidationMap;
    double _minDistance = 0;
    double _maxDistance = 0;
    double _innerRadius = 0;
    double _outerRadius = 0;
    bool _outerInclusive = false;
    double _radiusStep = 0;
    bool _failed = false;
    bool _initialized = false;
    const IndexDescriptor* _descriptor = nullptr;
    CommonStats _commonStats;
};

// A new S2NearStage, owned by the caller, made by the module's entry point
// kMakeS2NearStageEntryPoint.
inline constexpr const char* kMakeS2NearStageEntryPoint = "telvoMakeS2NearStage";
inline PlanStage* makeS2NearStage(const S2NearParams& params, WorkingSet* ws) {
    using Make = PlanStage* (*)(const S2NearParams&, WorkingSet*);
    static const Make make = reinterpret_cast<Make>(findGeoS2ModuleSymbol(kMakeS2NearStageEntryPoint));
    return make(params, ws);
}

}  // namespace telvo

extern "C" telvo::PlanStage* telvoMakeS2NearStage(const telvo::S2NearParams& params, telvo::WorkingSet* ws);
