/*
 * Walks a 2d index outward from a start cell and turns its keys into hits. Two index scans start
 * at the cell's hash, one down and one up; GeoBrowse::fill reads both while their keys share the
 * current prefix, shortens the prefix until the cell is large enough for the shape, then searches
 * the neighbouring cells. A key read goes through addKey, which tests its point and the filter, to
 * acceptKey, which drops repeated locations and queues the hit. ok starts the search and step
 * moves to the next hit; both call fill in small batches, and _state, the prefix and the cursors
 * let it resume where it stopped.
 */
#include "telvo/db/exec/2dcommon.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/field_ref.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/matcher/path.h"
#include "telvo/db/query/index_bounds_builder.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace twod_exec {

namespace {

// Shows one index entry to the filter: a path naming a key-pattern field is
// answered from the key; any other path reads the record and sets *fetched.
class GeoMatchableDocument : public MatchableDocument {
public:
    // fetched is set to true here but not reset, so the caller must start it at false.
    GeoMatchableDocument(const BSONObj& keyPattern, const BSONObj& key, const DiskLoc& loc, bool* fetched)
        : _keyPattern(keyPattern), _key(key), _loc(loc), _fetched(fetched) {}

    BSONObj toBSON() const override {
        *_fetched = true;
        return _loc.obj();
    }

    ElementIterator* allocateIterator(const ElementPath* path) override {
        BSONObjIterator keyPatternIt(_keyPattern);
        BSONObjIterator keyDataIt(_key);
        while (keyPatternIt.hasMore()) {
            const BSONElement patternElement = keyPatternIt.next();
            verify(keyDataIt.hasMore());
            const BSONElement keyElement = keyDataIt.next();
            // Key values are matched to pattern fields by position, and the path must equal the
            // whole field name; a path that merely starts with it is answered from the record.
            if (path->fieldRef().equalsDottedPath(patternElement.fieldName())) {
                if (keyElement.type() == Array)
                    return new SimpleArrayElementIterator(keyElement, true);
                return new SingleElementElementIterator(keyElement);
            }
        }
        *_fetched = true;
        _document = _loc.obj();
        return new BSONElementIterator(path, _document);
    }

    void releaseIterator(ElementIterator* iterator) override {
        delete iterator;
    }

private:
    BSONObj _keyPattern;
    BSONObj _key;
    DiskLoc _loc;
    bool* _fetched;
    // The record's document while an iterator walks it.
    BSONObj _document;
};

}  // namespace

// y and reach are in degrees. The comparisons below are negated so that a value that is not a
// number also gives the whole reach.
double longitudeReach(double y, double reach) {
    // A region that reaches a pole holds points of every longitude there: no
    // narrower span bounds it (a span found from a latitude clamped short of
    // the pole misses points a hair from it).
    if (!(y + reach < 90) || !(y - reach > -90))
        return kWholeLongitudeReach;
    const double kDegreesToRadians = M_PI / 180.0;
    const double low = (y - reach) * kDegreesToRadians;
    const double high = (y + reach) * kDegreesToRadians;
    // A degree of longitude shrinks with the cosine of the latitude, so the edge nearer a pole
    // sets the span: y 60 and reach 10 give latitudes 50 to 70, and 10 / cos(70°) is about 29.2
    // degrees.
    return std::min(kWholeLongitudeReach, reach / std::min(std::cos(low), std::cos(high)));
}

// A missing context, database, collection or index gives null, which the caller treats as no
// results. A thread without a client, or an index with this pattern that is not a 2d one, is a
// broken invariant and trips verify.
const TwoDAccessMethod* findTwoDIndex(const std::string& ns, const BSONObj& keyPattern) {
    Client* c = currentClient();
    verify(c);
    Client::Context* context = c->getContext();
    Database* db = context ? context->db() : nullptr;
    if (!db)
        return nullptr;
    Collection* collection = db->getCollection(ns);
    if (!collection)
        return nullptr;
    const IndexDescriptor* descriptor = collection->getIndexCatalog()->findIndexByKeyPattern(keyPattern);
    if (!descriptor)
        return nullptr;
    const auto* am = dynamic_cast<const TwoDAccessMethod*>(collection->getIndexCatalog()->getIndex(descriptor));
    verify(am);
    return am;
}

double antimeridianShift(double x, double xReach) {
    if (!(xReach < 180))
        return 0;
    // With x 179.5 and reach 2.9 the region ends at 182.4, so the far side is searched from x -
    // 360. Since the reach is below 180 here, it cannot cross on both sides.
    if (x + xReach > 180)
        return -360;
    if (x - xReach < -180)
        return 360;
    return 0;
}

GeoHit::GeoHit(const GeoKeyEntry& entry) : _key(entry.key), _loc(entry.loc), _obj(entry.loc.obj()) {}

// Places minCursor on the first key at or below start and maxCursor on the first key above it, so
// a key equal to start is read by one scan alone. False means that neither scan found a key.
bool GeoScanCursor::openAround(const IndexDescriptor* descriptor, GeoScanCursor& minCursor,
                               GeoScanCursor& maxCursor, const GeoHash& start) {
    verify(descriptor);
    // The cursors are opened again for neighbour cells, and next does nothing on one still marked
    // as ended.
    minCursor._eof = false;
    maxCursor._eof = false;

    const BSONObj keyPattern = descriptor->keyPattern();
    IndexScanParams minParams;
    IndexScanParams maxParams;
    minParams.descriptor = maxParams.descriptor = descriptor;
    minParams.direction = -1;
    maxParams.direction = 1;
    // Repeated locations reach the browse, which de-duplicates itself.
    minParams.doNotDedup = maxParams.doNotDedup = true;

    BSONObjIterator patternIt(keyPattern);
    bool firstField = true;
    while (patternIt.hasMore()) {
        const BSONElement field = patternIt.next();
        OrderedIntervalList minList(field.fieldName());
        OrderedIntervalList maxList(field.fieldName());
        if (firstField) {
            BSONObjBuilder below;
            below.appendMinKey("");
            start.appendToBuilder(&below, "");
            minList.intervals.push_back(IndexBoundsBuilder::makeRangeInterval(below.obj(), false, true));
            BSONObjBuilder above;
            start.appendToBuilder(&above, "");
            above.appendMaxKey("");
            maxList.intervals.push_back(IndexBoundsBuilder::makeRangeInterval(above.obj(), false, false));
            firstField = false;
        } else {
            // Fields after the hash are unbounded. A descending field needs its interval reversed
            // to follow the order of the index.
            Interval all = IndexBoundsBuilder::allValues();
            if (field.isNumber() && field.numberInt() == -1)
                all.reverse();
            minList.intervals.push_back(all);
            maxList.intervals.push_back(all);
        }
        minParams.bounds.fields.push_back(std::move(minList));
        maxParams.bounds.fields.push_back(std::move(maxList));
    }
    // The downward scan reads every list backwards.
    for (OrderedIntervalList& list : minParams.bounds.fields)
        list.intervals.front().reverse();

    verify(minParams.bounds.isValidFor(descriptor->keyPattern(), -1));
    verify(maxParams.bounds.isValidFor(descriptor->keyPattern(), 1));

    for (auto [cursor, params] : {std::pair{&minCursor, &minParams}, std::pair{&maxCursor, &maxParams}}) {
        // The old scan goes first because it points to the working set replaced on the next line.
        cursor->_scan.reset();
        cursor->_ws = std::make_unique<WorkingSet>();
        cursor->_scan = std::make_unique<IndexScan>(*params, cursor->_ws.get(), nullptr);
    }
    minCursor.next();
    maxCursor.next();
    return !minCursor._eof || !maxCursor._eof;
}

void GeoScanCursor::next() {
    if (_eof)
        return;
    WorkingSetID id = WorkingSet::INVALID_ID;
    PlanStage::StageState state;
    do {
        state = _scan->work(&id);
    } while (state == PlanStage::NEED_TIME);
    if (state != PlanStage::ADVANCED) {
        _eof = true;
        return;
    }
    verify(WorkingSet::INVALID_ID != id);
    WorkingSetMember* wsm = _ws->get(id);
    verify(WorkingSetMember::LOC_AND_IDX == wsm->state);
    // The key is copied out because the working set member that holds it is freed below.
    _key = wsm->keyData[0].keyData.getOwned();
    _loc = wsm->loc;
    _ws->free(id);
}

bool GeoScanCursor::keyHasPrefix(const GeoHash& prefix) const {
    const BSONElement first = _key.firstElement();
    if (first.eoo())
        return false;
    return GeoHash(first, 32).hasPrefix(prefix);
}

GeoAccumulator::GeoAccumulator(const TwoDAccessMethod* accessMethod, const MatchExpression* filter)
    : _accessMethod(accessMethod), _converter(accessMethod->getParams().converter), _filter(filter) {}

GeoAccumulator::~GeoAccumulator() = default;

void GeoAccumulator::addKey(const GeoKeyEntry& entry) {
    ++_lookedAt;
    const Point keyPoint = _converter->unhashToPoint(entry.key.firstElement());
    double keyDistance = 0;
    const KeyCheck check = checkKeyPoint(keyPoint, keyDistance);
    // Not recorded in _rejected: another key of the same document may hold a point inside the
    // shape. A failed filter is recorded, so the document's later keys skip it.
    if (check == OUTSIDE)
        return;
    if (_rejected.count(entry.loc))
        return;

    // _objectsLoaded rises once for a key that passes, whether or not the filter read the record;
    // for a key that fails it rises only if the filter did.
    if (_filter) {
        bool fetched = false;
        GeoMatchableDocument document(_accessMethod->descriptor()->keyPattern(), entry.key, entry.loc,
                                      &fetched);
        const bool matched = _filter->matches(&document, nullptr);
        ++_matchesPerfd;
        if (fetched)
            ++_objectsLoaded;
        if (!matched) {
            _rejected.insert(entry.loc);
            return;
        }
        if (!fetched)
            ++_objectsLoaded;
    } else {
        ++_objectsLoaded;
    }

    _found += acceptKey(entry, keyPoint, check == ON_BORDER, keyDistance, true);
}

void GeoAccumulator::locationsOf(const BSONObj& key, const BSONObj& document, std::vector<BSONObj>* out,
                                 bool allPoints) {
    std::vector<BSONObj> local;
    std::vector<BSONObj>* points = allPoints ? out : &local;
    _accessMethod->getLocations(document, points);
    ++_pointsLoaded;
    if (allPoints)
        return;
    if (local.size() == 1) {
        out->push_back(local.front());
        return;
    }
    // Hashed with the index's own number of bits, so that a point and the key it produced compare
    // equal. Several points in the same cell are all returned.
    const GeoHash keyCell(key.firstElement(), _converter->getParams().bits);
    for (const BSONObj& point : local) {
        if (_converter->hash(point, &document) == keyCell)
            out->push_back(point);
    }
}

GeoBrowse::GeoBrowse(const TwoDAccessMethod* accessMethod, std::string shapeName, const MatchExpression* filter)
    : GeoAccumulator(accessMethod, filter),
      _shapeName(std::move(shapeName)),
      _descriptor(accessMethod->descriptor()) {}

GeoBrowse::~GeoBrowse() = default;

// Also records the location, so a second call for it answers true.
bool GeoBrowse::alreadyReturned(const DiskLoc& loc) {
    return !_returnedLocs.insert(loc).second;
}

int GeoBrowse::acceptKey(const GeoKeyEntry& entry, Point, bool onBorder, double, bool newDoc) {
    if (!newDoc)
        return 0;
    // Recorded before the border test, so a document that fails it is not
    // examined again through its other keys.
    if (alreadyReturned(entry.loc))
        return 0;

    // The key's point is too near the border to decide, so the document's exact points are tested,
    // not just the one behind this key: the location is already recorded, and a later key would
    // get no second test.
    if (onBorder) {
        const BSONObj document = entry.loc.obj();
        std::vector<BSONObj> points;
        locationsOf(entry.key, document, &points, true);
        bool passed = false;
        for (const BSONObj& point : points) {
            double distance = -1;
            if (checkDocPoint(Point(point), distance)) {
                passed = true;
                break;
            }
        }
        if (!passed)
            return 0;
    }

    _pending.emplace_back(entry);
    // Fills an empty current hit from the queue, passing over entries that are themselves empty.
    while (_currentHit.isEmpty() && !_pending.empty()) {
        _currentHit = _pending.front();
        _pending.pop_front();
    }
    return 1;
}

bool GeoBrowse::ok() {
    // Remembered because the flag changes below: the first result is counted here, later ones in
    // step.
    const bool first = _notStarted;
    if (first) {
        fill(50);
        _notStarted = false;
    }
    // acceptKey leaves hits in the queue only once _currentHit is filled, so a waiting hit is
    // enough to answer true.
    if (!_pending.empty()) {
        if (first)
            ++_resultsScanned;
        return true;
    }
    while (hasMoreWork()) {
        fill(50);
        if (!_currentHit.isEmpty()) {
            if (first)
                ++_resultsScanned;
            return true;
        }
    }
    return !_currentHit.isEmpty();
}

bool GeoBrowse::step() {
    // Without its document the hit counts as empty, which lets acceptKey put the next find
    // straight into _currentHit.
    _currentHit._obj = BSONObj();
    if (!_pending.empty()) {
        _currentHit = _pending.front();
        _pending.pop_front();
        ++_resultsScanned;
        return true;
    }
    if (!hasMoreWork())
        return false;
    while (hasMoreWork()) {
        fill(50);
        if (!_currentHit.isEmpty())
            break;
    }
    if (_currentHit.isEmpty())
        return false;
    ++_resultsScanned;
    return true;
}

// A browse that its constructor ended has opened no scan, so the pointers may be null.
void GeoBrowse::saveCursors() {
    for (GeoScanCursor* cursor : {&_minCursor, &_maxCursor}) {
        if (cursor->_scan)
            cursor->_scan->prepareToYield();
    }
}

void GeoBrowse::restoreCursors() {
    for (GeoScanCursor* cursor : {&_minCursor, &_maxCursor}) {
        if (cursor->_scan)
            cursor->_scan->recoverFromYield();
    }
}

Record* GeoBrowse::currentRecord() {
    verify(ok());
    return _currentHit._loc.rec();
}

BSONObj GeoBrowse::currentObj() {
    verify(ok());
    return _currentHit._obj;
}

DiskLoc GeoBrowse::currentLoc() {
    verify(ok());
    return _currentHit._loc;
}

// Unlike the accessors above this does not call ok, so it neither starts the search nor checks
// that there is a hit.
BSONObj GeoBrowse::currentKey() {
    return _currentHit._key;
}

bool GeoBrowse::hasMoreWork() {
    return _state != DONE;
}

Box GeoBrowse::cellBox(const GeoHash& hash) const {
    const Point low = _converter->unhashToPoint(hash);
    const double edge = _converter->cellEdgeLength(hash);
    return Box(low, Point(low.x + edge, low.y + edge));
}

// On false the cursor stays on the first key outside the prefix. When the prefix is shortened,
// reading goes on from that key, so nothing is read twice or skipped.
bool GeoBrowse::consumeKey(GeoScanCursor& cursor, const GeoHash& prefix, int& keysChecked) {
    if (cursor._eof || !cursor.keyHasPrefix(prefix))
        return false;
    ++keysChecked;
    addKey(GeoKeyEntry{cursor._loc, cursor._key});
    cursor.next();
    return true;
}

// Checks up to about maxToCheck keys and returns in a state from which the next call can go on.
// INIT opens the scans, DOING_EXPAND reads the cell of _prefix, NEXT_NEIGHBOR picks the next cell
// to search, and DONE means nothing is left. A negative addLimit makes maxToCheck the limit on
// hits as well.
void GeoBrowse::fill(int maxToCheck, int addLimit, bool expandOnly) {
    // The limits are totals, not counts for this call: after 120 keys a batch of 50 stops at 170.
    const int maxFound = _keysChecked + maxToCheck;
    verify(maxToCheck > 0);
    verify(maxFound > 0);
    verify(_found <= 0x7fffffff);
    const int maxAdded = static_cast<int>(_found) + (addLimit >= 0 ? addLimit : maxToCheck);
    verify(maxAdded >= 0);

    bool isNeighbor = _centerPrefix.isConstrained();

    if (_state == INIT) {
        if (!isNeighbor)
            _prefix = startCell();
        const GeoHash start = _prefix;
        if (GeoScanCursor::openAround(_descriptor, _minCursor, _maxCursor, start)) {
            _state = DOING_EXPAND;
        } else if (isNeighbor) {
            // A neighbour sub-cell without any key: it is finished, so the
            // neighbour loop moves past it instead of starting it over.
            _state = NEXT_NEIGHBOR;
            if (!_subCells.empty())
                _subCells.pop_front();
            if (_subCells.empty())
                ++_neighborIndex;
        } else {
            _state = DONE;
        }
    }

    if (_state == DOING_EXPAND) {
        for (;;) {
            while (consumeKey(_minCursor, _prefix, _keysChecked) && _keysChecked < maxFound && _found < maxAdded) {
            }
            while (consumeKey(_maxCursor, _prefix, _keysChecked) && _keysChecked < maxFound && _found < maxAdded) {
            }
            // Leaves _state at DOING_EXPAND with the prefix and cursors in place, so the next call
            // continues in the same cell.
            if (_keysChecked >= maxFound || _found >= maxAdded)
                return;

            if (!_prefix.isConstrained()) {
                _state = DONE;
                return;
            }
            // Only the centre cell grows. A neighbour's cell has an entry in _subCells and is
            // searched at the size it was given.
            if (!coversShape(_converter->cellEdgeLength(_prefix)) && _subCells.empty()) {
                _prefix = _prefix.parent();
                continue;
            }
            _state = NEXT_NEIGHBOR;
            if (!_subCells.empty())
                _subCells.pop_front();
            if (_subCells.empty())
                ++_neighborIndex;
            break;
        }
    }

    if (expandOnly || _state != NEXT_NEIGHBOR)
        return;

    while (_neighborIndex < 9) {
        if (_subCells.empty())
            _subCells.emplace_back();
        if (!isNeighbor) {
            // Kept apart because the search of the neighbours overwrites _prefix.
            _centerPrefix = _prefix;
            _centerCell = cellBox(_centerPrefix);
            isNeighbor = true;
        }

        // Index 5 gives i = 0 and j = 1; index 4 gives (0, 0), the centre already searched. A
        // centre cell at the edge of the index has no neighbour beyond it.
        const int i = _neighborIndex / 3 - 1;
        const int j = _neighborIndex % 3 - 1;
        const bool skip = (i == 0 && j == 0) || (i < 0 && _centerPrefix.atMinX()) ||
                          (i > 0 && _centerPrefix.atMaxX()) || (j < 0 && _centerPrefix.atMinY()) ||
                          (j > 0 && _centerPrefix.atMaxY());
        if (!skip) {
            verify(_centerPrefix.isConstrained());
            GeoHash neighbor = _centerPrefix;
            neighbor.move(i, j);
            while (!_subCells.empty()) {
                // A copy, since its list entry is removed while the text is still needed.
                const std::string suffix = _subCells.front();
                _prefix = neighbor + suffix;
                const double amount = overlapOf(cellBox(_prefix));
                if (amount <= 0) {
                    _subCells.pop_front();
                    continue;
                }
                // A cell less than half covered is split into quarters, so that fewer keys outside
                // the shape are read. A split adds two characters, so the limit of 4 allows two
                // splits, down to a sixteenth of the neighbour cell.
                if (amount < 0.5 && _prefix.canRefine() && suffix.size() < 4) {
                    _subCells.pop_front();
                    for (const char* quarter : {"00", "01", "11", "10"})
                        _subCells.push_back(suffix + quarter);
                    continue;
                }
                // INIT makes the nested call open the scans at the new _prefix, with what is left
                // of the limits: at 130 keys of 170 it may check 40. That call goes on through the
                // remaining neighbours itself, so it comes back either stopped by a limit or with
                // the search done.
                _state = INIT;
                verify(_found <= 0x7fffffff);
                fill(maxFound - _keysChecked, maxAdded - static_cast<int>(_found), false);
                if (_keysChecked >= maxFound || _found >= maxAdded)
                    verify(_state == DOING_EXPAND);
                else
                    verify(_state == DONE);
                return;
            }
        }
        // A neighbour whose sub-cells were all skipped leaves the list empty.
        _subCells.clear();
        ++_neighborIndex;
    }
    _state = DONE;
}

long long GeoBrowse::resultsScanned() {
    if (_notStarted)
        ok();
    return _resultsScanned;
}

void GeoBrowse::appendDetails(BSONObjBuilder& builder) {
    builder.append("lookedAt", _lookedAt);
    builder.append("matchesPerfd", _matchesPerfd);
    builder.append("objectsLoaded", _objectsLoaded);
    builder.append("pointsLoaded", _pointsLoaded);
}

// Called while the scans are saved for a yield. True means that a hit was removed, which the
// caller must then hand out by other means; moving a cursor does not count, as its key has not
// become a hit yet.
bool GeoBrowse::dropLocation(const DiskLoc& loc) {
    if (_notStarted)
        return false;
    bool found = false;
    // The next result is taken from the queue only: the index is not read
    // while the caller is yielded (ok fills again when the queue is empty).
    if (_currentHit._loc == loc && !_currentHit.isEmpty()) {
        _currentHit = GeoHit();
        found = true;
    }
    for (auto it = _pending.begin(); it != _pending.end();) {
        if (it->_loc == loc) {
            it = _pending.erase(it);
            found = true;
        } else {
            ++it;
        }
    }
    if (_currentHit.isEmpty() && !_pending.empty()) {
        _currentHit = _pending.front();
        _pending.pop_front();
    }
    for (GeoScanCursor* cursor : {&_minCursor, &_maxCursor}) {
        if (!cursor->_scan || cursor->_eof || cursor->_loc != loc)
            continue;
        // A saved scan has to be restored before it is read, then saved again for the
        // restoreCursors to come.
        cursor->_scan->recoverFromYield();
        // A document with several points can have several keys in a row.
        while (!cursor->_eof && cursor->_loc == loc)
            cursor->next();
        cursor->_scan->prepareToYield();
    }
    return found;
}

}  // namespace twod_exec
}  // namespace telvo
