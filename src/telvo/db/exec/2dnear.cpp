/*
 * Finds the documents nearest to a point through a 2d index and feeds them to a query plan. The
 * search first widens around its centre until enough candidates are held, then derives a box from
 * the farthest of them and browses the rest of it. Candidates carry distances taken from index
 * keys, in a sorted set mirrored by a map from record to set position; a last pass replaces these
 * with distances measured from the documents. The plan stage runs the whole search on its first
 * work call, again across the antimeridian if needed, and then hands out one result per call.
 */
#include "telvo/db/exec/2dnear.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace twod_exec {

namespace {

constexpr double kNearRadiansToDegrees = 180.0 / M_PI;

}  // namespace

// At equal distance an inexact hit sorts before an exact one. finishResults relies on this: a hit
// whose measured distance equals its key distance is reinserted behind the one being resolved,
// where the forward walk still reaches and counts it.
bool GeoHitOrder::operator()(const GeoHit& a, const GeoHit& b) const {
    if (a._distance != b._distance)
        return a._distance < b._distance;
    if (a._exact != b._exact)
        return !a._exact;
    return a._loc < b._loc;
}

// The error margin has the unit of the distances it is added to: coordinate units for FLAT,
// radians for SPHERICAL.
GeoHopper::GeoHopper(const TwoDAccessMethod* accessMethod, unsigned max, Point origin,
                     const MatchExpression* filter, double distanceLimit, DistanceKind distanceKind)
    : GeoBrowse(accessMethod, "search", filter),
      _max(max),
      _origin(origin),
      _distanceLimit(distanceLimit),
      _distanceKind(distanceKind),
      _errorMargin(distanceKind == FLAT ? _converter->getError() : _converter->getErrorRadians()) {}

double GeoHopper::distanceTo(Point point) const {
    if (_distanceKind == FLAT)
        return flatDistance(_origin, point);
    verify(_distanceKind == SPHERICAL);
    requireEarthBounds(point);
    // The points are in degrees but the result is in radians, like _distanceLimit for this kind;
    // code that needs degrees of arc multiplies by 180/pi.
    return sphereDistanceDegrees(_origin, point);
}

GeoAccumulator::KeyCheck GeoHopper::checkKeyPoint(Point point, double& d) {
    d = distanceTo(point);
    verify(d >= 0);
    // Until _max hits are held the distance limit decides; from then on a key has to compete with
    // the current border. With a limit of 10 and a margin of 0.01, a distance of 9.99 is ON_BORDER
    // (9.98 to 10.02), 9.5 is INSIDE and 10.5 is OUTSIDE.
    const double limit = _points.size() < _max ? _distanceLimit : _borderDistance;
    if (limit - 2 * _errorMargin <= d && d <= limit + 2 * _errorMargin)
        return ON_BORDER;
    return d < limit ? INSIDE : OUTSIDE;
}

// The distance is set even for a rejected point, so the return value has to be looked at first.
bool GeoHopper::checkDocPoint(Point point, double& d) {
    if (_distanceKind == FLAT) {
        d = flatDistance(_origin, point);
        return flatDistanceWithin(_origin, point, _distanceLimit);
    }
    d = distanceTo(point);
    return d <= _distanceLimit;
}

// Keeps one hit per record, the nearest of its keys so far, so a document with many points takes
// one place. Replacing a hit returns 0. A surplus over _max is left for trimSurplus.
int GeoHopper::acceptKey(const GeoKeyEntry& entry, Point, bool, double keyDistance, bool) {
    GeoHit hit(entry);
    hit._distance = keyDistance;
    const size_t sizeBefore = _points.size();

    const auto kept = _hitByLocation.find(entry.loc);
    if (kept != _hitByLocation.end()) {
        if (GeoHitOrder()(*kept->second, hit))
            return 0;
        _points.erase(kept->second);
        _hitByLocation.erase(kept);
    }
    _hitByLocation[entry.loc] = _points.insert(hit);
    verify(_max > 0);
    // This is measured from the farthest hit held, which may rank beyond _max; trimSurplus then
    // tightens it.
    _borderDistance = std::prev(_points.end())->_distance + 2 * _errorMargin;
    return static_cast<int>(_points.size()) - static_cast<int>(sizeBefore);
}

// Drops hits ranked beyond _max, except those too close to the _max-th to be told apart by key
// distance. With _max 2, a margin of 0.001 and distances 1, 3, 3.0005 and 9, the border becomes
// 3.002, so 3.0005 stays and only 9 goes. More than _max hits can therefore remain.
void GeoHopper::trimSurplus() {
    if (_points.empty())
        return;
    const size_t sizeBefore = _points.size();
    size_t numToErase = _points.size() > _max ? _points.size() - _max : 0;
    auto startErase = std::prev(_points.end(), static_cast<long>(numToErase) + 1);
    _borderDistance = startErase->_distance + 2 * _errorMargin;
    ++startErase;
    while (numToErase > 0 && startErase->_distance <= _borderDistance) {
        --numToErase;
        ++startErase;
        verify(startErase != _points.end() || numToErase == 0);
    }
    for (auto it = startErase; it != _points.end(); ++it)
        _hitByLocation.erase(it->_loc);
    _points.erase(startErase, _points.end());
    // run asks fill for _wanted minus _found more results, so dropped hits must be taken off or
    // the search would stop short.
    _found += static_cast<long long>(_points.size()) - static_cast<long long>(sizeBefore);
}

namespace {

// The point moved to the nearest point of the converter's interval.
Point clampedTo(const GeoHashConverter& converter, Point p) {
    const GeoHashConverter::Parameters& range = converter.getParams();
    return Point(std::min(std::max(p.x, range.min), range.max), std::min(std::max(p.y, range.min), range.max));
}

}  // namespace

// Distances are still measured from startPoint; the shift only moves where the index is scanned. A
// start at longitude 179 shifted by -360 gives -181, outside the index, so the start cell is taken
// at the clamped -180. A negative wanted becomes a _max of 0, and run then returns at once.
GeoSearch::GeoSearch(const TwoDAccessMethod* accessMethod, Point startPoint, int wanted,
                     const MatchExpression* filter, double distanceLimit, DistanceKind distanceKind,
                     double longitudeShift)
    : GeoHopper(accessMethod, static_cast<unsigned>(std::max(wanted, 0)), startPoint, filter, distanceLimit,
                distanceKind),
      _searchOrigin(startPoint.x + longitudeShift, startPoint.y),
      _startCell(_converter->hash(longitudeShift == 0 ? startPoint : clampedTo(*_converter, _searchOrigin))),
      _wanted(wanted) {
    if (_distanceLimit < 0) {
        _scanDistance = std::numeric_limits<double>::max();
    } else if (distanceKind == FLAT) {
        _scanDistance = _distanceLimit + _converter->getError();
    } else {
        requireEarthBounds(startPoint);
        // _scanDistance is a reach in coordinate units, not radians. Degrees of longitude shrink
        // away from the equator: at latitude 60 a reach of 1 degree of arc needs about 2.06
        // degrees of longitude (1 / cos 61).
        _scanDistance = longitudeReach(startPoint.y, _distanceLimit * kNearRadiansToDegrees + _converter->getError());
    }
    verify(_scanDistance > 0);
}

// A resolved hit is put into _points without a map entry, so the record's entry may belong to
// another hit; it is removed only when it refers to this one.
GeoSearch::Hits::iterator GeoSearch::eraseHit(Hits::iterator it) {
    const auto kept = _hitByLocation.find(it->_loc);
    if (kept != _hitByLocation.end() && kept->second == it)
        _hitByLocation.erase(kept);
    return _points.erase(it);
}

void GeoSearch::run() {
    if (_wanted <= 0)
        return;

    for (;;) {
        const long long f = _found;
        verify(f <= 0x7fffffff);
        fill(50, _wanted - static_cast<int>(f), true);
        trimSurplus();
        if (_state == DONE || _state == NEXT_NEIGHBOR || _found >= _wanted)
            break;
        // A cell wider than the scan distance needs no more widening, even if too few results were
        // found; the neighbours supply the rest.
        if (_prefix.isConstrained() && _converter->cellEdgeLength(_prefix) > _scanDistance)
            break;
    }

    if (_state == DONE) {
        finishResults();
        return;
    }

    double farDist;
    // With too few results the whole allowed reach must still be browsed. Otherwise nothing beyond
    // the border can displace a held hit, so the box shrinks to it.
    if (_found < _wanted)
        farDist = _scanDistance;
    else if (_distanceKind == FLAT)
        farDist = _borderDistance + _converter->getError();
    else
        farDist = std::min(_scanDistance, longitudeReach(_origin.y, _borderDistance * kNearRadiansToDegrees) +
                                              2 * _converter->getError());
    verify(farDist >= 0);
    _searchBox = Box(_searchOrigin.x - farDist, _searchOrigin.y - farDist, 2 * farDist);
    _scanDistance = farDist;

    // The neighbour index returns to its initial -1 so that the neighbour phase starts afresh with
    // the box just set.
    if (_state == NEXT_NEIGHBOR) {
        _state = DOING_EXPAND;
        _neighborIndex = -1;
    }
    do {
        fill(50, -1, false);
        // Trimming after each batch tightens the border, so checkKeyPoint rejects more of the keys
        // that follow.
        trimSurplus();
    } while (_state != DONE);
    finishResults();
}

// Measures a hit against all the document's locations and inserts an exact copy with the nearest
// one in range. The original stays where it is for the caller to erase. before or after becomes 1
// according to the side of the original on which the copy sorts; both stay 0 for a hit that was
// already exact or has no location in range.
void GeoSearch::resolveHit(const GeoHit& hit, Hits& into, int& before, int& after, bool addExact) {
    before = after = 0;
    if (hit._exact) {
        if (addExact)
            into.insert(hit);
        return;
    }
    std::vector<BSONObj> locations;
    locationsOf(hit._key, hit._obj, &locations, true);
    GeoHit nearest = hit;
    nearest._distance = -1;
    nearest._exact = true;
    nearest._point = BSONObj();
    for (const BSONObj& location : locations) {
        double d = 0;
        if (!checkDocPoint(Point(location), d))
            continue;
        if (nearest._distance < 0 || d < nearest._distance) {
            nearest._distance = d;
            nearest._point = location;
        }
    }
    if (nearest._distance < 0)
        return;
    into.insert(nearest);
    if (GeoHitOrder()(nearest, hit))
        ++before;
    else
        ++after;
}

void GeoSearch::finishResults() {
    trimSurplus();

    if (_max > 0 && _points.size() > _max) {
        const size_t numToErase = _points.size() - _max;
        Hits tested;
        auto current = std::prev(_points.end());
        double approxMin = current->_distance - 2 * _errorMargin;
        size_t erased = 0;
        // Resolves hits from the far end until the surplus is covered and no remaining key
        // distance could hide a closer tie. With _max 1 and twice the margin at 0.2, take A at 3.0
        // and B at 3.1: B measures 3.05, which lowers approxMin to 2.85, so A is resolved too and
        // measures 3.12. Both were erased for a surplus of one, so the nearer, B, is put back.
        while (!_points.empty() && (current->_distance >= approxMin || erased < numToErase)) {
            const bool isFirst = current == _points.begin();
            // Fetched before the erase, which invalidates current.
            const auto previous = isFirst ? _points.end() : std::prev(current);
            int before = 0;
            int after = 0;
            resolveHit(*current, tested, before, after, true);
            eraseHit(current);
            ++erased;
            if (!tested.empty())
                approxMin = tested.begin()->_distance - 2 * _errorMargin;
            if (isFirst)
                break;
            current = previous;
        }
        verify(erased >= numToErase);
        size_t numToAddBack = erased - numToErase;
        for (auto it = tested.begin(); it != tested.end() && numToAddBack > 0; ++it, --numToAddBack)
            _points.insert(*it);
    }

    // Throughout this walk count equals the number of hits in front of the iterator, all of them
    // exact. Hits up to windowEnd are resolved even when _max are already counted, since their
    // measured distance may be smaller than a counted one.
    long long count = 0;
    double windowEnd = -1;
    auto it = _points.begin();
    while (it != _points.end()) {
        const bool inWindow = it->_distance <= windowEnd;
        if (!inWindow && count >= static_cast<long long>(_max))
            break;
        if (!it->_exact) {
            int before = 0;
            int after = 0;
            const GeoHit hit = *it;
            resolveHit(hit, _points, before, after, false);
            count += before;
            if (_max > 0 && count < static_cast<long long>(_max))
                windowEnd = hit._distance + 2 * _errorMargin;
            // Taken after resolveHit has inserted, so that an exact copy landing directly behind
            // this hit is visited and counted.
            const auto next = std::next(it);
            eraseHit(it);
            it = next;
        } else {
            ++count;
            ++it;
        }
    }
    if (count > static_cast<long long>(_max))
        it = std::prev(it, static_cast<long>(count - _max));
    while (it != _points.end())
        it = eraseHit(it);
}

}  // namespace twod_exec

TwoDNear::TwoDNear(const TwoDNearParams& params, WorkingSet* ws) : _ws(ws), _params(params) {}

TwoDNear::~TwoDNear() = default;

// False before the first work call, although no results are queued yet.
bool TwoDNear::isEOF() {
    return _initialized && _results.empty();
}

void TwoDNear::runSearch() {
    const TwoDAccessMethod* am = twod_exec::findTwoDIndex(_params.ns, _params.indexKeyPattern);
    if (!am)
        return;

    using twod_exec::GeoHit;
    using twod_exec::GeoHopper;
    const GeoHopper::DistanceKind kind = _params.isNearSphere ? GeoHopper::SPHERICAL : GeoHopper::FLAT;
    twod_exec::GeoSearch search(am, _params.origin, _params.maxResults, _params.filter, _params.maxDistance, kind);
    search.run();
    _specificStats.objectsLoaded = search.objectsLoaded();
    _specificStats.nscanned = 0;
    std::vector<GeoHit> hits(search.points().begin(), search.points().end());

    // The index does not wrap at the antimeridian: when the region the
    // results need reaches across it, the far side is searched as well, for
    // points no farther than the results already found.
    if (kind == GeoHopper::SPHERICAL && _params.maxResults > 0) {
        // A full result set limits the far side to the distance of its last hit; a short one
        // leaves the whole distance limit open.
        const double needed = static_cast<int>(hits.size()) >= _params.maxResults ? hits.back()._distance
                                                                                  : _params.maxDistance;
        const double xReach = twod_exec::longitudeReach(
            _params.origin.y, needed * (180.0 / M_PI) + am->getParams().converter->getError());
        const double shift = twod_exec::antimeridianShift(_params.origin.x, xReach);
        if (shift != 0) {
            twod_exec::GeoSearch farSide(am, _params.origin, _params.maxResults, _params.filter,
                                         std::min(needed, _params.maxDistance), kind, shift);
            farSide.run();
            _specificStats.objectsLoaded += farSide.objectsLoaded();
            // A document with points on both sides of the antimeridian can be found by both
            // searches; its nearer hit is kept. The map is ordered by location, hence the new sort
            // before the cut to maxResults.
            std::map<DiskLoc, GeoHit> nearestByLocation;
            for (const GeoHit& hit : hits)
                nearestByLocation.emplace(hit._loc, hit);
            for (const GeoHit& hit : farSide.points()) {
                auto [it, inserted] = nearestByLocation.emplace(hit._loc, hit);
                if (!inserted && twod_exec::GeoHitOrder()(hit, it->second))
                    it->second = hit;
            }
            hits.clear();
            for (const auto& entry : nearestByLocation)
                hits.push_back(entry.second);
            std::sort(hits.begin(), hits.end(), twod_exec::GeoHitOrder());
            if (static_cast<int>(hits.size()) > _params.maxResults)
                hits.resize(_params.maxResults);
        }
    }

    for (const GeoHit& hit : hits) {
        const WorkingSetID id = _ws->allocate();
        WorkingSetMember* member = _ws->get(id);
        member->loc = hit._loc;
        member->obj = hit._loc.obj();
        member->state = WorkingSetMember::LOC_AND_UNOWNED_OBJ;
        if (_params.wantDistance)
            member->addComputed(std::make_unique<GeoDistanceComputedData>(hit._distance));
        if (_params.wantPoint)
            member->addComputed(std::make_unique<GeoNearPointComputedData>(hit._point));
        _results.push(NearResult{id, hit._distance});
        // Lets invalidate find the members that still refer to a record while they wait to be
        // handed out.
        _invalidationMap.emplace(hit._loc, id);
    }
}

PlanStage::StageState TwoDNear::work(WorkingSetID* out) {
    ++_commonStats.works;
    if (!_initialized) {
        _initialized = true;
        runSearch();
    }
    if (isEOF())
        return IS_EOF;

    const NearResult result = _results.top();
    _results.pop();
    *out = result.id;
    WorkingSetMember* member = _ws->get(result.id);
    // Once handed out, the member is no longer this stage's to invalidate, so its entry goes. Only
    // this id is removed, as the map may hold several for one location. A member without a
    // location lost its entry in invalidate.
    if (member->hasLoc()) {
        auto range = _invalidationMap.equal_range(member->loc);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second == result.id) {
                _invalidationMap.erase(it);
                break;
            }
        }
    }
    ++_commonStats.advanced;
    return ADVANCED;
}

// Detaches waiting members from a record about to change. Their ids stay in _results, so they are
// still returned, without a location.
void TwoDNear::invalidate(const DiskLoc& dl, InvalidationType) {
    auto range = _invalidationMap.equal_range(dl);
    for (auto it = range.first; it != range.second; ++it) {
        WorkingSetMember* member = _ws->get(it->second);
        verify(member->hasLoc());
        fetchAndInvalidate(member);
        verify(!member->hasLoc());
    }
    _invalidationMap.erase(range.first, range.second);
}

std::unique_ptr<PlanStageStats> TwoDNear::getStats() {
    _commonStats.isEOF = isEOF();
    auto stats = std::make_unique<PlanStageStats>(_commonStats, STAGE_GEO_NEAR_2D);
    stats->specific = _specificStats.clone();
    return stats;
}

}  // namespace telvo
