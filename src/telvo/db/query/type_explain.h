// TypeExplain: the explain record of a query: the classic counters (n,
// nscanned, nscannedObjects), the cursor label, index bounds, timing, the
// records of an OR plan's clauses and of every candidate plan, and the
// statistics document of the stage tree.
//
// Every scalar field has an is-set flag: get of an unset field is the
// assertion named after the flag ("_isCursorSet", ...). The record owns its
// clause and all-plans lists, the records in them and its old plan. toBSON
// writes the set fields in a fixed order (the reply's explain document keeps
// it), and parseBSON reads back any document toBSON writes. A record is a
// value used by one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bson_field.h"
#include "telvo/bson/bson_serializable.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

class TypeExplain : public BSONSerializable {
public:
    using ExplainList = std::vector<std::unique_ptr<TypeExplain>>;

    // The field names; n, nscannedObjects and nscanned default to 0.
    static const BSONField<std::vector<TypeExplain*>> clauses;
    static const BSONField<std::string> cursor;
    static const BSONField<bool> isMultiKey;
    static const BSONField<long long> n;
    static const BSONField<long long> nScannedObjects;
    static const BSONField<long long> nScanned;
    static const BSONField<long long> nScannedObjectsAllPlans;
    static const BSONField<long long> nScannedAllPlans;
    static const BSONField<bool> scanAndOrder;
    static const BSONField<bool> indexOnly;
    static const BSONField<long long> nYields;
    static const BSONField<long long> nChunkSkips;
    static const BSONField<long long> millis;
    static const BSONField<BSONObj> indexBounds;
    static const BSONField<std::vector<TypeExplain*>> allPlans;
    static const BSONField<TypeExplain*> oldPlan;
    static const BSONField<std::string> server;

    TypeExplain();
    ~TypeExplain() override;
    TypeExplain(const TypeExplain&) = delete;
    TypeExplain& operator=(const TypeExplain&) = delete;

    // True when n, nscannedObjects and nscanned are set; otherwise *errMsg
    // (when given) is "missing <name> field" for the first unset one.
    bool isValid(std::string* errMsg) const override;

    // "clauses", "cursor", "isMultiKey", "n", "nscannedObjects", "nscanned",
    // "nscannedObjectsAllPlans", "nscannedAllPlans", "scanAndOrder",
    // "indexOnly", "nYields", "nChunkSkips", "millis", "indexBounds",
    // "allPlans", "oldPlan", "server", then "stats" when it is not empty.
    // n, nscannedObjects and nscanned are always written (0 when unset);
    // counts go out as 32-bit integers below 2^30 in magnitude, doubles
    // below 2^40, 64-bit integers beyond.
    BSONObj toBSON() const override;

    // Clears, then reads every field but "stats" (IDHack is never stored).
    // Counts are accepted as any of the three number types (a double is
    // truncated), so every document toBSON writes parses back.
    bool parseBSON(const BSONObj& source, std::string* errMsg) override;

    // Unsets every field, list and the old plan; stats keeps its value.
    void clear() override;

    std::string toString() const override;

    // Clears other, then copies every field and flag into it; the lists and
    // the old plan are deep copies, indexBounds shares its document, stats
    // is not copied.
    void cloneTo(TypeExplain* other) const;

    // Lists. set copies each given record (the caller keeps them); addTo
    // takes ownership, creating the list on first use. size, get and getAt
    // need the list ("_clauses.get()", "_allPlans.get()") and getAt a
    // position below its size.
    void setClauses(const std::vector<TypeExplain*>& clauses);
    void addToClauses(TypeExplain* clause);
    void unsetClauses();
    bool isClausesSet() const;
    size_t sizeClauses() const;
    const ExplainList& getClauses() const;
    const TypeExplain* getClausesAt(size_t pos) const;

    void setCursor(StringData cursor);
    void unsetCursor();
    bool isCursorSet() const;
    const std::string& getCursor() const;

    void setIsMultiKey(bool isMultiKey);
    void unsetIsMultiKey();
    bool isIsMultiKeySet() const;
    bool getIsMultiKey() const;

    void setN(long long n);
    void unsetN();
    bool isNSet() const;
    long long getN() const;

    void setNScannedObjects(long long nScannedObjects);
    void unsetNScannedObjects();
    bool isNScannedObjectsSet() const;
    long long getNScannedObjects() const;

    void setNScanned(long long nScanned);
    void unsetNScanned();
    bool isNScannedSet() const;
    long long getNScanned() const;

    void setNScannedObjectsAllPlans(long long nScannedObjectsAllPlans);
    void unsetNScannedObjectsAllPlans();
    bool isNScannedObjectsAllPlansSet() const;
    long long getNScannedObjectsAllPlans() const;

    void setNScannedAllPlans(long long nScannedAllPlans);
    void unsetNScannedAllPlans();
    bool isNScannedAllPlansSet() const;
    long long getNScannedAllPlans() const;

    void setScanAndOrder(bool scanAndOrder);
    void unsetScanAndOrder();
    bool isScanAndOrderSet() const;
    bool getScanAndOrder() const;

    void setIndexOnly(bool indexOnly);
    void unsetIndexOnly();
    bool isIndexOnlySet() const;
    bool getIndexOnly() const;

    // Kept in memory only: never serialized nor parsed.
    void setIDHack(bool idHack);
    void unsetIDHack();
    bool isIDHackSet() const;
    bool getIDHack() const;

    void setNYields(long long nYields);
    void unsetNYields();
    bool isNYieldsSet() const;
    long long getNYields() const;

    void setNChunkSkips(long long nChunkSkips);
    void unsetNChunkSkips();
    bool isNChunkSkipsSet() const;
    long long getNChunkSkips() const;

    void setMillis(long long millis);
    void unsetMillis();
    bool isMillisSet() const;
    long long getMillis() const;

    // Stores an owned form of indexBounds.
    void setIndexBounds(const BSONObj& indexBounds);
    void unsetIndexBounds();
    bool isIndexBoundsSet() const;
    const BSONObj& getIndexBounds() const;

    void setAllPlans(const std::vector<TypeExplain*>& allPlans);
    void addToAllPlans(TypeExplain* plan);
    void unsetAllPlans();
    bool isAllPlansSet() const;
    size_t sizeAllPlans() const;
    const ExplainList& getAllPlans() const;
    const TypeExplain* getAllPlansAt(size_t pos) const;

    // Takes ownership of oldPlan, destroying the previous one.
    void setOldPlan(TypeExplain* oldPlan);
    void unsetOldPlan();
    bool isOldPlanSet() const;
    const TypeExplain* getOldPlan() const;

    void setServer(StringData server);
    void unsetServer();
    bool isServerSet() const;
    const std::string& getServer() const;

    // The statistics tree in document form (written by explain with full
    // details); serialized last, only when it has a field.
    BSONObj stats;

private:
    std::unique_ptr<ExplainList> _clauses;

    std::string _cursor;
    bool _isCursorSet;

    bool _isMultiKey;
    bool _isIsMultiKeySet;

    long long _n;
    bool _isNSet;

    long long _nScannedObjects;
    bool _isNScannedObjectsSet;

    long long _nScanned;
    bool _isNScannedSet;

    long long _nScannedObjectsAllPlans;
    bool _isNScannedObjectsAllPlansSet;

    long long _nScannedAllPlans;
    bool _isNScannedAllPlansSet;

    bool _scanAndOrder;
    bool _isScanAndOrderSet;

    bool _indexOnly;
    bool _isIndexOnlySet;

    bool _idHack;
    bool _isIDHackSet;

    long long _nYields;
    bool _isNYieldsSet;

    long long _nChunkSkips;
    bool _isNChunkSkipsSet;

    long long _millis;
    bool _isMillisSet;

    BSONObj _indexBounds;
    bool _isIndexBoundsSet;

    std::unique_ptr<ExplainList> _allPlans;

    std::unique_ptr<TypeExplain> _oldPlan;

    std::string _server;
    bool _isServerSet;
};

}  // namespace telvo
