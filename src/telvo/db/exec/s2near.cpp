/*
 * Runs the nearest-first search as a state machine driven by work: the first call resolves limits
 * and index, then each annulus is scanned through a child plan into a queue, which is drained
 * before the next annulus starts. Whether a child exists and whether the queue is empty decide
 * what a call does. As long as a queued member has a location, the invalidation map holds an entry
 * for it. A failure is sticky: later calls answer FAILURE too.
 */
#include "telvo/db/exec/s2near.h"

#include <cmath>
#include <set>
#include <utility>
#include <vector>

#include "telvo/bson/bson_comparison.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/exec/fetch.h"
#include "telvo/db/exec/index_scan.h"
#include "telvo/db/geo/spherical_records.h"
#include "telvo/db/index/s2_keys.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/query/s2_common.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"

namespace telvo {

namespace {

// Half the earth's circumference: no point on the sphere is farther.
constexpr double kHalfCircumference = M_PI * kRadiusOfEarthInMeters;

// The index's "finestIndexedLevel" as its keys were made: a number as a
// 32-bit integer, else the level whose average edge is closest to 500 m.
int finestIndexedLevel(const BSONObj& indexInfoObj) {
    const BSONElement e = indexInfoObj.getField("finestIndexedLevel");
    if (e.isNumber())
        return e.numberInt();
    // The division turns 500 m into an angle on the unit sphere, the measure S2 edge lengths use.
    return S2KeyUtil::closestLevel(500.0 / kRadiusOfEarthInMeters);
}

// The 2dsphere index of the current context's database; null without one.
const IndexDescriptor* findSphereIndex(const std::string& ns, const BSONObj& keyPattern) {
    Client::Context* context = cc().getContext();
    Database* db = context ? context->db() : nullptr;
    if (!db)
        return nullptr;
    Collection* collection = db->getCollection(ns);
    if (!collection)
        return nullptr;
    // Null when no index has the pattern; init treats this like a missing database or collection.
    return collection->getIndexCatalog()->findIndexByKeyPattern(keyPattern);
}

}  // namespace

S2NearStage::S2NearStage(const S2NearParams& params, WorkingSet* ws) : _params(params), _ws(ws) {}

// Defined here because the header only forward-declares S2RegionIntersection, and destroying _ring
// needs the complete type.
S2NearStage::~S2NearStage() = default;

void S2NearStage::init() {
    _initialized = true;

    _nearFieldIndex = 0;
    BSONObjIterator fields(_params.indexKeyPattern);
    // Counts the fields before the near field. Without a match the count reaches nFields and the
    // verify below fails.
    while (fields.hasMore() && StringData(fields.next().fieldName()) != StringData(_params.nearQuery.field))
        ++_nearFieldIndex;
    verify(_nearFieldIndex < _params.indexKeyPattern.nFields());

    const PointWithCRS& centroid = _params.nearQuery.centroid;
    if (centroid.crs == FLAT) {
        // Radians times the radius give meters. This changes _params in place, so it must happen
        // only once, which _initialized ensures.
        _params.nearQuery.minDistance *= kRadiusOfEarthInMeters;
        _params.nearQuery.maxDistance *= kRadiusOfEarthInMeters;
    }
    _minDistance = _params.nearQuery.minDistance > 0 ? _params.nearQuery.minDistance : 0;
    _maxDistance = _params.nearQuery.maxDistance < kHalfCircumference ? _params.nearQuery.maxDistance
                                                                       : kHalfCircumference;
    // A minimum above the maximum collapses to it: 5000000 and 111319 leave only documents at
    // exactly 111319 m.
    _minDistance = std::min(_minDistance, _maxDistance);
    // beginRing starts each annulus at the previous outer radius, so setting both radii here makes
    // the first one start at the minimum.
    _innerRadius = _outerRadius = _minDistance;
    _outerInclusive = false;

    // A legacy pair that is no longitude and latitude has no place on the
    // sphere; S2 is never handed its zero vector.
    if (centroid.crs == FLAT && !centroid.flatUpgradedToSphere) {
        warning() << "2dsphere near search from a point outside the sphere: " << centroid.flatPoint.toString();
        _failed = true;
        return;
    }
    _centroid = centroid.point;

    _descriptor = findSphereIndex(_params.ns, _params.indexKeyPattern);
    if (!_descriptor) {
        _failed = true;
        return;
    }
    const int finestLevel = finestIndexedLevel(_descriptor->infoObj());
    // The first annulus is five average edges of the finest cells wide; an edge of 500 m would
    // give 2500 m.
    _radiusStep = 5 * S2::kAvgEdge.GetValue(finestLevel) * kRadiusOfEarthInMeters;
}

bool S2NearStage::isEOF() {
    // An annulus that starts at the maximum distance (the only one when the
    // minimum distance reaches it) is still scanned and handed out.
    return _ringStarted && (_failed || (_innerRadius >= _maxDistance && !_child && _results.empty()));
}

PlanStage::StageState S2NearStage::work(WorkingSetID* out) {
    if (!_initialized)
        init();
    if (_failed)
        return FAILURE;
    if (isEOF())
        return IS_EOF;
    ++_commonStats.works;

    // The first call sets up the annulus and goes on to work its child. The flag is set after
    // beginRing, whose isEOF check would otherwise skip an annulus starting at the maximum.
    if (!_ringStarted) {
        beginRing();
        _ringStarted = true;
        if (_failed)
            return FAILURE;
    }
    if (_child)
        return takeChildResult(out);
    if (_results.empty()) {
        beginRing();
        return _failed ? FAILURE : NEED_TIME;
    }

    const NearResult result = _results.top();
    _results.pop();
    *out = result.id;
    WorkingSetMember* member = _ws->get(result.id);
    // The caller owns the member from here on and may free it, so a later invalidate must not find
    // its id. A member invalidated while queued has no location and no entry left.
    if (member->hasLoc()) {
        const auto it = _invalidationMap.find(member->loc);
        verify(_invalidationMap.end() != it);
        _invalidationMap.erase(it);
    }
    ++_commonStats.advanced;
    return ADVANCED;
}

void S2NearStage::beginRing() {
    _innerRadius = _outerRadius;
    _outerRadius += _radiusStep;
    // With minimum 0, maximum 6000 and step 2500, the first annulus is [0, 2500); if the step then
    // doubles, 7500 is cut to 6000 and the last one is [2500, 6000].
    if (_outerRadius >= _maxDistance) {
        _outerRadius = _maxDistance;
        _outerInclusive = true;
    }
    verify(_innerRadius <= _outerRadius);
    // The very first annulus always gets a child: _ringStarted is still
    // false while it is set up.
    if (isEOF())
        return;

    const S2Cap holeCap =
        S2Cap(toS2Point(_centroid), S1Angle::Radians(_innerRadius / kRadiusOfEarthInMeters)).Complement();
    const S2Cap reachCap(toS2Point(_centroid), S1Angle::Radians(_outerRadius / kRadiusOfEarthInMeters));
    std::vector<std::unique_ptr<S2Region>> regions;
    regions.push_back(std::unique_ptr<S2Region>(holeCap.Clone()));
    regions.push_back(std::unique_ptr<S2Region>(reachCap.Clone()));
    _ring = std::make_unique<S2RegionIntersection>(std::move(regions));

    OrderedIntervalList& nearField = _params.baseBounds.fields[_nearFieldIndex];
    // Only the near field's intervals are replaced; the bounds of the other key fields serve every
    // annulus.
    nearField.intervals.clear();
    const Status covered = coverRegionFor2dsphere(*_ring, _descriptor->infoObj(), &nearField);
    if (!covered.isOK()) {
        warning() << "2dsphere near search on " << _params.ns << ": " << covered.toString();
        _child.reset();
        _failed = true;
        return;
    }

    IndexScanParams scanParams;
    scanParams.descriptor = _descriptor;
    scanParams.bounds = _params.baseBounds;
    scanParams.direction = 1;
    _child = std::make_unique<FetchStage>(_ws, new IndexScan(std::move(scanParams), _ws, nullptr), _params.filter);
}

PlanStage::StageState S2NearStage::dropMember(WorkingSetID id, StageState state) {
    _ws->free(id);
    return state;
}

PlanStage::StageState S2NearStage::takeChildResult(WorkingSetID* out) {
    verify(_child);
    const StageState state = _child->work(out);

    if (state == IS_EOF) {
        _child.reset();
        // The queue was empty when this annulus began, so its size is this annulus's yield. The
        // new step takes effect in the next beginRing.
        const size_t queued = _results.size();
        if (queued < 300)
            _radiusStep *= 2;
        else if (queued > 600)
            _radiusStep *= 0.5;
        return NEED_TIME;
    }
    if (state != ADVANCED)
        return state;

    const WorkingSetID id = *out;
    WorkingSetMember* member = _ws->get(id);
    verify(member->hasObj());

    std::set<BSONElement, BSONElementCmpWithoutField> geometries;
    member->obj.getFieldsDotted(_params.nearQuery.field, geometries, false);
    if (geometries.empty())
        return dropMember(id, NEED_TIME);

    double minDistance = std::numeric_limits<double>::max();
    BSONObj minGeometry;
    for (const BSONElement& e : geometries) {
        if (e.type() != Object && e.type() != Array)
            return dropMember(id, FAILURE);
        const BSONObj geometry = e.embeddedObject();
        double d = 0;
        // An unreadable geometry is skipped, not fatal. If none can be read, minDistance stays at
        // the largest double, outside every annulus, and the document is dropped.
        if (!S2KeyUtil::distanceTo(toS2Point(_centroid), geometry, &d)) {
            warning() << "unknown geometry: " << geometry.toString();
            continue;
        }
        if (d < minDistance) {
            minDistance = d;
            minGeometry = geometry;
        }
    }

    // The half-open range gives each distance to one annulus: 2500 m is outside [0, 2500) and
    // inside [2500, 7500). Coverings may fetch a document again in another annulus; this test
    // keeps it from being returned twice.
    const bool inRing = minDistance >= _innerRadius &&
                        (_outerInclusive ? minDistance <= _outerRadius : minDistance < _outerRadius);
    if (!inRing)
        return dropMember(id, NEED_TIME);

    _results.push(NearResult{id, minDistance});
    if (_params.wantDistance)
        member->addComputed(std::make_unique<GeoDistanceComputedData>(minDistance));
    if (_params.wantPoint)
        member->addComputed(std::make_unique<GeoNearPointComputedData>(minGeometry));
    if (member->hasLoc())
        _invalidationMap[member->loc] = id;
    return NEED_TIME;
}

void S2NearStage::prepareToYield() {
    // There is no child while the queue is drained; queued members rely on invalidate instead.
    if (_child)
        _child->prepareToYield();
}

void S2NearStage::recoverFromYield() {
    if (_child)
        _child->recoverFromYield();
}

void S2NearStage::invalidate(const DiskLoc& dl, InvalidationType type) {
    if (_child)
        _child->invalidate(dl, type);
    const auto it = _invalidationMap.find(dl);
    if (it == _invalidationMap.end())
        return;
    WorkingSetMember* member = _ws->get(it->second);
    verify(member->hasLoc());
    // The result stays queued under the same id and is still handed out, from its own copy.
    // Mutation and deletion are treated alike here.
    fetchAndInvalidate(member);
    verify(!member->hasLoc());
    _invalidationMap.erase(it);
}

std::unique_ptr<PlanStageStats> S2NearStage::getStats() {
    // Computed on request, since work does not keep this flag current.
    _commonStats.isEOF = isEOF();
    return std::make_unique<PlanStageStats>(_commonStats, STAGE_GEO_NEAR_2DSPHERE);
}

}  // namespace telvo

// C linkage keeps the symbol name equal to kMakeS2NearStageEntryPoint, by which makeS2NearStage
// looks it up. That lookup casts the pointer, so a changed signature must be changed there as
// well.
extern "C" telvo::PlanStage* telvoMakeS2NearStage(const telvo::S2NearParams& params, telvo::WorkingSet* ws) {
    return new telvo::S2NearStage(params, ws);
}
