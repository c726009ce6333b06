// The 2d browse engine: a cursor over a legacy 2d index (keys are geohashes
// of coordinate pairs) that walks outward from the cell holding the centre of
// a search shape and hands out the documents whose points lie in the shape,
// one at a time, each record once.
//
// GeoAccumulator is the per-key pipeline: the approximate test of a key's
// point against the shape, the rest of the query evaluated on the index key
// (the record is read during matching only for paths outside the key), the
// counters, and acceptKey, which takes the key. GeoBrowse is the search order:
// it scans the start cell, widens it one level at a time until it is as wide
// as the shape, then visits the eight neighbouring cells, splitting a
// neighbour into quarters where the shape covers less than half of it. Each
// cell is scanned by two index scans, one downward and one upward from the
// cell's smallest key. A shape supplies checkKeyPoint, startCell,
// coversShape, overlapOf and checkDocPoint.
//
// Results are de-duplicated by record location, so a document is returned
// once whatever its number of points, and a document without an _id is
// returned like any other.
//
// A browse belongs to one query and runs on its thread under the caller's
// locks; the access method, its index and the filter outlive it. Around a
// yield the caller calls saveCursors and restoreCursors; dropLocation is
// called while yielded. Failed internal checks are verify failures; a key
// that is not a stored geohash is user error 13047.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/exec/index_scan.h"
#include "telvo/db/exec/working_set.h"
#include "telvo/db/geo/hash.h"
#include "telvo/db/geo/shapes.h"
#include "telvo/db/index/2d_access_method.h"
#include "telvo/db/matcher/expression.h"
#include "telvo/db/matcher/matchable.h"
#include "telvo/db/storage/disk_loc.h"

namespace telvo {

class IndexDescriptor;
class Record;

namespace twod_exec {

// One index entry: the record and the key (the geohash at full precision,
// then one element per other key-pattern field).
struct GeoKeyEntry {
    DiskLoc loc;
    BSONObj key;
};

// One result waiting to be handed out. Copies share the BSON buffers.
struct GeoHit {
    GeoHit() = default;
    // The entry's key and location, the document read from the record.
    explicit GeoHit(const GeoKeyEntry& entry);

    // No document (5 bytes or less).
    bool isEmpty() const {
        return _obj.objsize() <= 5;
    }

    BSONObj _key;
    DiskLoc _loc;
    BSONObj _obj;
    // The location that decided the distance; empty until the hit is exact.
    BSONObj _point;
    double _distance = -1;
    // The distance is that of the document's own nearest location, not of
    // the key's cell corner.
    bool _exact = false;
};

// One direction of the walk over the index.
class GeoScanCursor {
public:
    // Opens minCursor downward over the keys up to and including start's
    // smallest key and maxCursor upward over the keys above it, and moves
    // each to its first key; false when both are at their end.
    static bool openAround(const IndexDescriptor* descriptor, GeoScanCursor& minCursor,
                           GeoScanCursor& maxCursor, const GeoHash& start);

    // The next key of the scan, or the end.
    void next();
    // The current key's geohash lies in prefix's cell.
    bool keyHasPrefix(const GeoHash& prefix) const;

    // Declared before _scan: the scan uses it and goes first.
    std::unique_ptr<WorkingSet> _ws;
    std::unique_ptr<IndexScan> _scan;
    DiskLoc _loc;
    // Owned: it stays readable across a yield.
    BSONObj _key;
    bool _eof = false;
};

class GeoAccumulator {
public:
    enum KeyCheck {
        // The key's point is certainly not in the shape.
        OUTSIDE = 0,
        // Within the error margin of the shape's edge: the document's own
        // points decide.
        ON_BORDER = 1,
        // Certainly in the shape.
        INSIDE = 2,
    };

    // filter may be null; neither is owned.
    GeoAccumulator(const TwoDAccessMethod* accessMethod, const MatchExpression* filter);
    virtual ~GeoAccumulator();

    // Runs one index entry through the pipeline.
    virtual void addKey(const GeoKeyEntry& entry);
    // Appends the document's coordinate pairs: all of them when allPoints,
    // else the only one or those in the key's cell.
    virtual void locationsOf(const BSONObj& key, const BSONObj& document, std::vector<BSONObj>* out,
                             bool allPoints);
    // The change to _found: 1 when a result was queued, 0 when not, negative
    // when results were dropped.
    virtual int acceptKey(const GeoKeyEntry& entry, Point keyPoint, bool onBorder, double keyDistance,
                          bool newDoc) = 0;
    // May set distance.
    virtual KeyCheck checkKeyPoint(Point point, double& distance) = 0;

protected:
    const TwoDAccessMethod* _accessMethod;
    std::shared_ptr<const GeoHashConverter> _converter;
    // The records whose documents the filter rejected.
    std::unordered_set<DiskLoc, DiskLoc::Hasher> _rejected;
    const MatchExpression* _filter;

    long long _lookedAt = 0;
    long long _matchesPerfd = 0;
    long long _objectsLoaded = 0;
    long long _pointsLoaded = 0;
    long long _found = 0;
};

class GeoBrowse : public GeoAccumulator {
public:
    enum BrowseState {
        // No cursors open for the current prefix.
        INIT = 0,
        // Scanning the current prefix and widening it.
        DOING_EXPAND = 1,
        // The current cell is finished; neighbouring cells come next.
        NEXT_NEIGHBOR = 2,
        // Nothing left to browse.
        DONE = 3,
    };

    // shapeName: "box", "circle", "polygon" or the near search's name. A
    // shape's constructor ends by calling ok once.
    GeoBrowse(const TwoDAccessMethod* accessMethod, std::string shapeName, const MatchExpression* filter);
    ~GeoBrowse() override;

    int acceptKey(const GeoKeyEntry& entry, Point keyPoint, bool onBorder, double keyDistance,
                  bool newDoc) override;

    // A current result exists.
    virtual bool ok();
    // Moves to the next result; true when there is one.
    virtual bool step();
    virtual void saveCursors();
    virtual void restoreCursors();
    // The current result's record, document and location; verify "ok()".
    virtual Record* currentRecord();
    virtual BSONObj currentObj();
    virtual DiskLoc currentLoc();
    // Not checked.
    virtual BSONObj currentKey();
    virtual bool hasMoreWork();

    // Reads at most about maxToCheck more keys and queues at most addLimit
    // (maxToCheck when negative) more results; with expandOnly the
    // neighbour phase is not entered.
    virtual void fill(int maxToCheck, int addLimit = -1, bool expandOnly = false);

    // The cell to start from.
    virtual GeoHash startCell() = 0;
    // A cell of that edge length (coordinate units) is wide enough.
    virtual bool coversShape(double edgeLength) = 0;
    // 0 or less for no overlap; below 0.5 counts as a small overlap.
    virtual double overlapOf(const Box& cellBox) = 0;
    // The exact test of one of a document's points; may set distance.
    virtual bool checkDocPoint(Point point, double& distance) = 0;

    virtual long long resultsScanned();
    // "lookedAt", "matchesPerfd", "objectsLoaded", "pointsLoaded".
    virtual void appendDetails(BSONObjBuilder& builder);

    // Forgets a record about to be deleted or moved; true when the browse
    // held it as a result.
    bool dropLocation(const DiskLoc& loc);

protected:
    // The box of a geohash cell.
    Box cellBox(const GeoHash& hash) const;
    // Consumes the cursor's key when it lies in prefix's cell.
    bool consumeKey(GeoScanCursor& cursor, const GeoHash& prefix, int& keysChecked);
    // Records the location; true when it was recorded before.
    bool alreadyReturned(const DiskLoc& loc);

    BrowseState _state = INIT;
    std::string _shapeName;
    std::list<GeoHit> _pending;
    std::unordered_set<DiskLoc, DiskLoc::Hasher> _returnedLocs;
    GeoHit _currentHit;
    bool _notStarted = true;
    long long _resultsScanned = 0;
    int _neighborIndex = -1;
    int _keysChecked = 0;
    GeoHash _prefix;
    GeoHash _centerPrefix;
    std::list<std::string> _subCells;
    Box _centerCell;
    GeoScanCursor _minCursor;
    GeoScanCursor _maxCursor;
    const IndexDescriptor* _descriptor;
};

// The access method of the finished 2d index of collection ns whose key
// pattern is keyPattern, in the calling thread's current database; null when
// there is no context, database, collection or such index. The thread must
// have a client (verify "c").
const TwoDAccessMethod* findTwoDIndex(const std::string& ns, const BSONObj& keyPattern);

// A longitude reach that covers every longitude from any centre in
// [-180, 180]: a full turn each way.
constexpr double kWholeLongitudeReach = 360;

// longitudeReach (y, reach), all in degrees: the longitude span each way of
// a spherical region centred at latitude y reaching reach degrees of arc,
// reach over the smaller cosine of the latitudes y - reach and y + reach; a
// region that reaches a pole (either latitude at or past +-90) gets
// kWholeLongitudeReach, and so does any span wider than that.
double longitudeReach(double y, double reach);

// The shift (a full turn, -360 or 360) that brings the far side of a
// spherical search region centred at longitude x and reaching xReach degrees
// each way back inside [-180, 180], when the region crosses one end but does
// not go around the sphere; else 0.
double antimeridianShift(double x, double xReach);

}  // namespace twod_exec
}  // namespace telvo
