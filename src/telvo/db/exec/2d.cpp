/*
 * Answers a $within on a 2d index as a plan stage. The first call of work finds the index and
 * builds a browse for the shape; later calls take the browse's current location, step it and put
 * the record in the working set. A browse tests the approximate point of an index key in
 * checkKeyPoint and leaves borderline ones to checkDocPoint, which tests the document's exact
 * point. The browse constructors call ok, which reads the index through the virtual methods of the
 * shape, so the fields those methods use must be set first. A circle across the antimeridian is
 * browsed twice.
 */
#include "telvo/db/exec/2d.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace twod_exec {

namespace {

constexpr double kRadiansToDegrees = 180.0 / M_PI;

}  // namespace

GeoBoxBrowse::GeoBoxBrowse(const TwoDParams& params, const TwoDAccessMethod* accessMethod)
    : GeoBrowse(accessMethod, "box", params.filter) {
    _box = params.gq.getGeometry().getBoxGeometry()->box;
    // A box is taken with its corners as given: one whose first corner lies
    // above or right of its second holds no point, as the matcher finds.
    if (_box.lo.x > _box.hi.x || _box.lo.y > _box.hi.y) {
        // With _state at DONE, ok reads no key and just ends the start-up, so later calls answer
        // false.
        _state = DONE;
        ok();
        return;
    }
    // Widened before it is clamped, this region decides which cells are visited; _box is not
    // widened, as the point tests apply their own margin.
    _searchRegion = _box;
    _searchRegion.grow(_converter->getError());
    fixBox(_searchRegion);
    fixBox(_box);
    // Every indexed point lies in the index's range, so a box that meets it
    // nowhere holds none, as a scan of the documents finds: its clamped
    // corners cross, or one is not a number, and its centre would lie
    // outside the range.
    if (!(_box.lo.x <= _box.hi.x && _box.lo.y <= _box.hi.y)) {
        _state = DONE;
        ok();
        return;
    }
    _startCell = _converter->hash(_box.center());
    _margin = _converter->getError();
    // A box from (0, 0) to (10, 4) gives 5 plus the margin. Once the cell around the centre has an
    // edge that long, it and its eight neighbours cover the box.
    _halfWidth = _margin + std::max(_box.hi.x - _box.lo.x, _box.hi.y - _box.lo.y) / 2;
    ok();
}

// Ordering comes before clamping, so corners that cross through the clamp stay crossed, which is
// how the constructor recognises a box outside the index's range.
void GeoBoxBrowse::fixBox(Box& box) const {
    if (box.lo.x > box.hi.x)
        std::swap(box.lo.x, box.hi.x);
    if (box.lo.y > box.hi.y)
        std::swap(box.lo.y, box.hi.y);
    box.clamp(_converter->getParams().min, _converter->getParams().max);
}

GeoAccumulator::KeyCheck GeoBoxBrowse::checkKeyPoint(Point point, double&) {
    // Tested before inside: a point decoded from a key may be off by up to the margin, so one near
    // an edge is settled by the document.
    if (_box.onEdge(point, _margin))
        return ON_BORDER;
    return _box.inside(point, _margin) ? INSIDE : OUTSIDE;
}

bool GeoBoxBrowse::checkDocPoint(Point point, double&) {
    return _box.inside(point, 0);
}

GeoCircleBrowse::GeoCircleBrowse(const TwoDParams& params, const TwoDAccessMethod* accessMethod,
                                 double longitudeShift)
    : GeoBrowse(accessMethod, "circle", params.filter) {
    const CapWithCRS& cap = *params.gq.getGeometry().getCapGeometry();
    // A circle of negative (or not a number) radius holds no point, as the
    // matcher finds; its bounds would be reversed.
    if (!(cap.circle.radius >= 0)) {
        _state = DONE;
        ok();
        return;
    }
    _center = cap.circle.center;
    Point searchCenter(_center.x + longitudeShift, _center.y);
    // A centre at 179.5 shifted by -360 gives -180.5, which is clamped to -180 where the range
    // starts there. An unshifted centre is left alone, so that one out of range still fails in
    // hash as a user error.
    if (longitudeShift != 0) {
        const GeoHashConverter::Parameters& range = _converter->getParams();
        searchCenter.x = std::min(std::max(searchCenter.x, range.min), range.max);
    }
    _startCell = _converter->hash(searchCenter);
    _radius = cap.circle.radius;
    const double error = _converter->getError();
    if (cap.crs == SPHERE) {
        _distanceKind = SPHERICAL;
        // The reaches are in degrees while _radius stays in radians for the distance tests: 0.05
        // radians is about 2.86 degrees.
        _yReach = _radius * kRadiansToDegrees + error;
        _xReach = longitudeReach(_center.y, _yReach);
    } else {
        _distanceKind = FLAT;
        _xReach = _yReach = _radius + error;
    }
    const double shiftedX = _center.x + longitudeShift;
    _bounds = Box(Point(shiftedX - _xReach, _center.y - _yReach), Point(shiftedX + _xReach, _center.y + _yReach));
    ok();
}

// A circle refused by the constructor keeps the default FLAT and so asks for no second search.
double GeoCircleBrowse::wrapShift() const {
    return _distanceKind == SPHERICAL ? antimeridianShift(_center.x, _xReach) : 0;
}

GeoAccumulator::KeyCheck GeoCircleBrowse::checkKeyPoint(Point point, double& distance) {
    double margin;
    if (_distanceKind == FLAT) {
        distance = flatDistance(_center, point);
        margin = _converter->getError();
    } else {
        verify(_distanceKind == SPHERICAL);
        requireEarthBounds(point);
        distance = sphereDistanceDegrees(_center, point);
        margin = _converter->getErrorRadians();
    }
    // With radius 5 and margin 0.01, key distances from 4.99 to 5.01 are borderline; a smaller one
    // is accepted without the exact test.
    if (_radius - margin <= distance && distance <= _radius + margin)
        return ON_BORDER;
    return distance > _radius ? OUTSIDE : INSIDE;
}

bool GeoCircleBrowse::checkDocPoint(Point point, double&) {
    if (_distanceKind == FLAT)
        return flatDistanceWithin(_center, point, _radius);
    verify(_distanceKind == SPHERICAL);
    requireEarthBounds(point);
    return sphereDistanceDegrees(_center, point) <= _radius;
}

GeoPolygonBrowse::GeoPolygonBrowse(const TwoDParams& params, const TwoDAccessMethod* accessMethod)
    : GeoBrowse(accessMethod, "polygon", params.filter), _polygon(params.gq.getGeometry().getPolygonGeometry()->flatPolygon) {
    _bounds = _polygon.bounds();
    _bounds.grow(_converter->getError());
    _bounds.clamp(_converter->getParams().min, _converter->getParams().max);
    _halfWidth = _converter->getError() + _bounds.longerSide() / 2;
    // Bounds that meet the index's range nowhere (crossed once clamped) hold
    // no indexed point, as for a box.
    if (_bounds.lo.x > _bounds.hi.x || _bounds.lo.y > _bounds.hi.y)
        _state = DONE;
    ok();
}

GeoAccumulator::KeyCheck GeoPolygonBrowse::checkKeyPoint(Point point, double&) {
    const int c = _polygon.classify(point, _converter->getError());
    if (c == 0)
        return ON_BORDER;
    return c > 0 ? INSIDE : OUTSIDE;
}

bool GeoPolygonBrowse::checkDocPoint(Point point, double&) {
    return _polygon.classify(point, 0) > 0;
}

}  // namespace twod_exec

TwoD::TwoD(const TwoDParams& params, WorkingSet* ws) : _params(params), _ws(ws) {}

TwoD::~TwoD() = default;

// Before the first work there is no browse, yet the stage is not at its end; after it, a null
// browse means no index was found or the last browse ran out.
bool TwoD::isEOF() {
    return _started && !_browse;
}

PlanStage::StageState TwoD::work(WorkingSetID* out) {
    ++_commonStats.works;
    if (isEOF())
        return IS_EOF;

    if (!_started) {
        _started = true;
        const TwoDAccessMethod* am = twod_exec::findTwoDIndex(_params.ns, _params.indexKeyPattern);
        if (!am)
            return IS_EOF;
        _am = am;
        const GeometryContainer& geometry = _params.gq.getGeometry();
        if (geometry.getCapGeometry()) {
            auto circle = std::make_unique<twod_exec::GeoCircleBrowse>(_params, am);
            _pendingShift = circle->wrapShift();
            _dedupAcrossBrowses = _pendingShift != 0;
            _browse = std::move(circle);
        } else if (geometry.getPolygonGeometry()) {
            _browse = std::make_unique<twod_exec::GeoPolygonBrowse>(_params, am);
        } else {
            verify(nullptr != geometry.getBoxGeometry());
            _browse = std::make_unique<twod_exec::GeoBoxBrowse>(_params, am);
        }
        return NEED_TIME;
    }

    verify(nullptr != _browse.get());
    // When the near side runs out, the far-side browse replaces it. The shift is cleared so that
    // the next time the browse runs out the stage ends.
    if (!_browse->ok()) {
        if (_pendingShift == 0) {
            _browse.reset();
            return IS_EOF;
        }
        _browse = std::make_unique<twod_exec::GeoCircleBrowse>(_params, _am, _pendingShift);
        _pendingShift = 0;
        return NEED_TIME;
    }
    // Read before step, which replaces the current hit.
    const DiskLoc loc = _browse->currentLoc();
    _browse->step();
    // Each browse drops its own repeats, but a document with points on both sides of the
    // antimeridian can come from both browses.
    if (_dedupAcrossBrowses && !_returned.insert(loc).second)
        return NEED_TIME;
    const WorkingSetID id = _ws->allocate();
    WorkingSetMember* member = _ws->get(id);
    member->loc = loc;
    member->obj = loc.obj();
    member->state = WorkingSetMember::LOC_AND_UNOWNED_OBJ;
    *out = id;
    ++_commonStats.advanced;
    return ADVANCED;
}

void TwoD::prepareToYield() {
    if (_browse)
        _browse->saveCursors();
}

void TwoD::recoverFromYield() {
    if (_browse)
        _browse->restoreCursors();
}

void TwoD::invalidate(const DiskLoc& dl, InvalidationType type) {
    // A new record may come to the same place.
    if (type == INVALIDATION_DELETION)
        _returned.erase(dl);
    if (!_browse || !_browse->dropLocation(dl))
        return;
    const WorkingSetID id = _ws->allocate();
    WorkingSetMember* member = _ws->get(id);
    member->loc = dl;
    member->obj = dl.obj();
    // fetchAndInvalidate needs a member that still refers to its record; it leaves an owned
    // document that outlives the record.
    member->state = WorkingSetMember::LOC_AND_UNOWNED_OBJ;
    fetchAndInvalidate(member);
    _ws->flagForReview(id);
}

std::unique_ptr<PlanStageStats> TwoD::getStats() {
    _commonStats.isEOF = isEOF();
    return std::make_unique<PlanStageStats>(_commonStats, STAGE_GEO_2D);
}

}  // namespace telvo
