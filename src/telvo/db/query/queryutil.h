// The field-range algebra: what a query allows for each field, as sorted
// lists of disjoint intervals over the canonical BSON value order.
//
// FieldRange is the set of values one field may hold; FieldRangeSet holds
// the range of every field one query document constrains, under the
// single-key or the multikey model; FieldRangeSetPair holds both models of
// one query; FieldRangeVector lines a set's ranges up along an index key
// pattern and a scan direction, and FieldRangeVectorNavigator tells a scan
// over such bounds where to go next; OrClauseQueue takes the clauses of a
// top-level $or one after another, removing from later clauses what earlier
// ones covered.
//
// Bound values are views into documents: the query documents a set keeps, a
// range's own documents for computed values, or process-wide constants.
// Copies share those documents by reference count, so a copied range or set
// stays valid on its own. Query documents and ranges are untrusted input:
// malformed queries are refused with user errors carrying their codes.
//
// Thread-safety: every object here is used by one thread at a time. The
// process-wide constants (the universal range, the null and undefined
// documents) are created once, safely on first use from any thread, and only
// read afterwards.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bsonobj.h"

namespace telvo {

class BtreeKeyGenerator;
class NamespaceDetails;

// The strict "less than" of the canonical value order: type rank, then
// value (numbers compared across widths); field names ignored.
bool elementLessThan(const BSONElement& left, const BSONElement& right);

struct ElementLessThan {
    bool operator()(const BSONElement& left, const BSONElement& right) const {
        return elementLessThan(left, right);
    }
};

// The literal prefix shared by every match of the regular expression, or
// the empty string when the pattern is not anchored or its flags rule a
// prefix out. The element form reads a regular expression, or the "$regex"
// and "$options" strings of a document (verify fails for anything else).
std::string regexIndexPrefix(const std::string& pattern, const std::string& flags);
std::string regexIndexPrefix(const BSONElement& regex);

// The prefix with its last byte incremented. Only a prefix whose last byte
// is below 0xFF has a successor; for any other prefix (empty, or ending in
// 0xFF) the result is empty and the strings that start with the prefix have
// no string upper bound shorter than the maximum string.
std::string prefixSuccessor(const std::string& prefix);

// One end of an interval: a value (a view, see above) and whether the value
// itself is inside.
struct RangeBound {
    BSONElement _bound;
    bool _inclusive = false;
};

struct RangeInterval {
    RangeInterval() = default;
    RangeInterval(const RangeBound& lower, const RangeBound& upper) : _lower(lower), _upper(upper) {}

    // True when the interval holds exactly one value: both ends included and
    // equal in value (field names not compared). Computed once.
    bool isPoint() const;
    // Lower below upper, or equal with both ends included.
    bool isValid() const;
    // "[ 1 , 5 )": brackets by inclusivity, values without field names.
    std::string toString() const;

    RangeBound _lower;
    RangeBound _upper;
    mutable int _cachedPoint = -1;  // -1 until computed, then 0 or 1
};

// The special index types ("2d", "2dsphere") a predicate asks for, each
// with whether it can only be answered with such an index.
class SpecialIndexMap : public std::map<std::string, bool> {
public:
    // This map with every entry of other added, the flags ORed.
    SpecialIndexMap combinedWith(const SpecialIndexMap& other) const;
    // "2d (needs index), 2dsphere (no index needed), ".
    std::string toString() const;
};

class FieldRange {
public:
    // The values the query element allows. e's field name is its operator
    // ("$gt", ...) or, for a plain value, the field's own name; isNot: e
    // stands under $not; optimize: a one-sided bound on a value of a simple
    // type is closed at that type's end. User errors 12580, 15881, 13454,
    // 10370 for malformed elements; an EOO element gives the universal
    // range, index-exact.
    FieldRange(const BSONElement& e, bool isNot, bool optimize);

    bool empty() const {
        return _intervals.empty();
    }
    // One run from MinKey to MaxKey with no gap.
    bool isUniversal() const;
    // Universal, or one interval running from MaxKey down to MinKey (the
    // reversed universal range).
    bool isUniversalEitherWay() const;
    // A single value.
    bool isEquality() const;
    // Not empty, and every interval a point.
    bool isPointSet() const;

    // The outermost bounds; verify "!empty()".
    const BSONElement& firstLower() const;
    const BSONElement& lastUpper() const;
    bool firstLowerInclusive() const;
    bool lastUpperInclusive() const;

    // singleKey: the values of one field are one value, so predicates
    // intersect. Under the multikey model a range is only ever replaced by
    // a narrower one and is never index-exact.
    FieldRange& intersectWith(const FieldRange& other, bool singleKey);
    FieldRange& unionWith(const FieldRange& other);
    FieldRange& subtract(const FieldRange& other);
    bool isSubsetOf(const FieldRange& other) const;
    // Writes the descending form (intervals last to first, bounds exchanged)
    // into target; verify "_special.empty()".
    void reverseInto(FieldRange& target) const;
    // No value allowed any more.
    void makeEmpty() {
        _intervals.clear();
    }

    const std::vector<RangeInterval>& intervals() const {
        return _intervals;
    }
    const SpecialIndexMap& special() const {
        return _special;
    }
    // Index bounds built from this range select exactly the values that
    // satisfy its predicates.
    bool indexExact() const {
        return _exactForIndex;
    }
    // The $elemMatch query element whose sub-query produced this range, or
    // EOO.
    const BSONElement& elemMatchSource() const {
        return _elemMatchSource;
    }
    void setElemMatchSource(const BSONElement& source) {
        _elemMatchSource = source;
    }

    std::string toString() const;

private:
    // Keeps the one-element document alive and returns its element.
    BSONElement own(const BSONObj& single);
    BSONElement ownString(const std::string& value);
    RangeBound prefixUpperBound(const std::string& prefix, bool inclusive);
    void finishOperation(std::vector<RangeInterval> newIntervals, const FieldRange& other, bool exactForIndex);
    void buildFromIn(const BSONElement& e, bool optimize);
    void buildFromRegex(const BSONElement& e, bool isNot, int op);
    // The two points of an equality to an array: the array and its first
    // member, in order.
    void buildFromArrayEquality(const BSONElement& e);
    // The interval of an operator e, already turned into its opposite
    // under $not: false when the range is complete without type tightening.
    bool buildFromOperator(const BSONElement& e, int op, bool existsSpec);
    // The interval of $all: its first plain value, else the prefix range of
    // its first regular expression with one.
    void buildFromAll(const BSONElement& e);
    void tightenToType(bool optimize);

    std::vector<RangeInterval> _intervals;
    std::vector<BSONObj> _objData;
    SpecialIndexMap _special;
    bool _exactForIndex = false;
    BSONElement _elemMatchSource;
};

class FieldRangeSet {
public:
    // ns: the collection's full name. The query is copied; its user errors
    // (14816, 14817, 13034, 13041, 13050 and those of FieldRange) abandon
    // the set. elemMatchBounds: whether $elemMatch predicates give bounds.
    FieldRangeSet(const char* ns, const BSONObj& query, bool singleKey, bool optimize, bool elemMatchBounds = true);

    // The field's range, or the universal range.
    const FieldRange& range(const char* fieldName) const;
    // The field's range, created universal when missing.
    FieldRange& mutableRange(const char* fieldName);

    // No range is empty.
    bool matchPossible() const;
    // Multikey: matchPossible. Single-key: no field of the key pattern (up
    // to a "$natural" field) has an empty range.
    bool matchPossibleForIndex(const BSONObj& keyPattern) const;
    int countConstrainedFields() const;
    bool hasOnlyPoints(const char* fieldName) const;
    // The special map of the first range (by name) that has one, or empty.
    SpecialIndexMap special() const;

    const FieldRangeSet& intersectWith(const FieldRangeSet& other);
    // Removes what other covers when that can be said of one field alone:
    // other constrains no field this set leaves open and at most one of this
    // set's ranges reaches outside other's. Covered entirely, the set becomes
    // impossible; otherwise it is left unchanged.
    const FieldRangeSet& subtract(const FieldRangeSet& other);
    void makeImpossible();

    // New sets, owned by the caller: the non-universal ranges of the key
    // pattern's fields; every range under "prefix.<field>".
    std::unique_ptr<FieldRangeSet> subset(const BSONObj& keyPattern) const;
    std::unique_ptr<FieldRangeSet> prefixed(const std::string& prefix) const;

    // The strict JSON of {field: range text, ...}.
    std::string toString() const;

    const std::string& ns() const {
        return _ns;
    }
    // The query the set was built from.
    BSONObj originalQuery() const {
        return _queries.front();
    }
    const std::vector<BSONObj>& queries() const {
        return _queries;
    }
    bool isSingleKey() const {
        return _singleKey;
    }
    // Every predicate is represented exactly by the ranges' index bounds.
    bool exactMatchRepresentation() const {
        return _exactMatchRepresentation;
    }
    const std::map<std::string, FieldRange>& ranges() const {
        return _ranges;
    }

    // The range of an unconstrained field: one process-wide universal range,
    // index-exact, built on first use and never freed.
    static const FieldRange& unconstrainedRange();

private:
    FieldRangeSet(const std::string& ns, bool singleKey, const std::vector<BSONObj>& queries);

    void addQueryField(const BSONElement& e, bool optimize);
    void addClauses(const BSONElement& clauses, bool optimize);
    void addNegation(const char* fieldName, const BSONElement& f, bool optimize);
    void addOperator(const char* fieldName, const BSONElement& f, bool negated, bool optimize);
    void addElemMatch(const char* fieldName, const BSONElement& f, bool negated, bool optimize);
    void narrowField(const char* fieldName, const BSONElement& e, bool negated, bool optimize);
    void appendQueries(const FieldRangeSet& other);

    std::map<std::string, FieldRange> _ranges;
    std::string _ns;
    std::vector<BSONObj> _queries;
    bool _singleKey;
    bool _exactMatchRepresentation = true;
    bool _elemMatchBounds = true;
};

// Both key models of one query; picks the one that applies to an index.
class FieldRangeSetPair {
public:
    FieldRangeSetPair(const char* ns, const BSONObj& query, bool optimize = true);

    // idxNo -1: no index (the multikey set). Internal errors 14049 (below
    // -1) and 14048 (not below the collection's index count).
    const FieldRangeSet& setForIndex(const NamespaceDetails* d, int idxNo) const;
    bool matchPossible() const;
    bool matchPossibleWithIndex(const NamespaceDetails* d, int idxNo, const BSONObj& keyPattern) const;

    FieldRangeSetPair& intersectWith(const FieldRangeSetPair& other);
    FieldRangeSetPair& subtract(const FieldRangeSet& covered);
    bool noConstrainedFields() const;
    // The strict JSON of {"singleKey": text, "multiKey": text}.
    std::string toString() const;
    BSONObj sourceQuery() const {
        return _singleKey.originalQuery();
    }

    const FieldRangeSet& singleKeySet() const {
        return _singleKey;
    }
    const FieldRangeSet& multiKeySet() const {
        return _multiKey;
    }

private:
    static void checkIndexNumber(const NamespaceDetails* d, int idxNo);

    FieldRangeSet _singleKey;
    FieldRangeSet _multiKey;
};

// The query is {"_id": value} with a value of a simple type or a document
// whose first field is no operator.
bool isPlainIdQuery(const BSONObj& query);

// n after the count command's "skip" and "limit".
long long applyCountSkipLimit(long long count, const BSONObj& cmd);

// A set's ranges along an index key pattern and a scan direction, one range
// per key field in the order a scan meets its values (descending fields
// reversed). Keeps the set's queries alive; refuses, with user error 13385,
// bounds with 4,000,000 or more combinations.
class FieldRangeVector {
public:
    FieldRangeVector(const FieldRangeSet& frs, const BSONObj& keyPattern, int direction);
    ~FieldRangeVector();

    FieldRangeVector(const FieldRangeVector&) = delete;
    FieldRangeVector& operator=(const FieldRangeVector&) = delete;

    // The product of the fields' interval counts.
    unsigned combinationCount() const;
    // Keys (empty field names) at the start and the end of the bounds.
    BSONObj firstKey() const;
    BSONObj lastKey() const;
    // {field: [[lower, upper], ...], ...}, MinKey and MaxKey readable.
    BSONObj toBoundsDocument() const;
    std::string toString() const;

    // Where v lies among field i's bounds: 2k inside interval k, 2k+1
    // between intervals k and k+1 (-1 before the first). lowerEquality:
    // v equals a lower bound.
    int locateInRange(const BSONElement& v, int i, bool forward, bool* lowerEquality) const;
    bool fieldMatches(const BSONElement& v, int i, bool forward) const;
    bool keyMatches(const BSONObj& key) const;
    // One of the document's index keys lies within the bounds.
    bool matches(const BSONObj& doc) const;
    // The first such key in key order, or an empty document; verify
    // "_direction >= 0".
    BSONObj firstMatchingKey(const BSONObj& doc) const;

    bool isContiguous() const;
    // One past the last field whose range is not universal either way.
    int endOfConstrainedFields() const;

    const std::vector<FieldRange>& ranges() const {
        return _ranges;
    }
    const BSONObj& keyPattern() const {
        return _keyPattern;
    }
    int direction() const {
        return _direction;
    }
    // False when a field's range was widened to the universal range because
    // the multikey model could not keep it.
    bool hasAllIndexedRanges() const {
        return _hasAllIndexedRanges;
    }

private:
    bool isForwardField(int i) const;
    BSONObj boundKey(bool first) const;

    std::vector<FieldRange> _ranges;
    BSONObj _keyPattern;
    int _direction;
    std::vector<BSONObj> _queries;
    bool _hasAllIndexedRanges = true;
    std::vector<const char*> _keyFieldNames;
    std::vector<BSONElement> _fixedValues;
    std::unique_ptr<BtreeKeyGenerator> _keyGenerator;
};

// Per key field, the interval a scan is in (-1: unknown), and how many keys
// have been taken from the current last-field interval.
class IntervalPositionCounter {
public:
    // limit 0 or less: no limit.
    IntervalPositionCounter(int fields, int singleIntervalLimit);

    int get(int i) const {
        return _i[i];
    }
    void set(int i, int value);
    void increment(int i);
    void zeroFrom(int i);
    void forgetFrom(int i);
    void resetIntervalCount() {
        _count = 0;
    }
    void countSingleInterval();
    bool singleIntervalLimitReached() const;
    std::string toString() const;

private:
    std::vector<int> _i;
    int _count = 0;
    int _limit;
};

// One key value against one interval, the comparisons made once each.
class IntervalProbe {
public:
    IntervalProbe(const RangeInterval& interval, const BSONElement& value, bool reverse)
        : _interval(interval), _value(value), _reverse(reverse) {}

    bool atInclusiveUpperEnd();
    bool atOrPastUpperEnd();
    bool atExclusiveLowerEnd();
    bool belowLowerEnd();

private:
    int compare(const BSONElement& bound) const;
    int upperComparison();
    int lowerComparison();

    const RangeInterval& _interval;
    const BSONElement& _value;
    bool _reverse;
    int _lower = 0;
    bool _lowerValid = false;
    int _upper = 0;
    bool _upperValid = false;
};

// Walks an index scan over a vector's bounds. The vector must outlive the
// navigator.
class FieldRangeVectorNavigator {
public:
    FieldRangeVectorNavigator(const FieldRangeVector& v, int singleIntervalLimit);

    // Seek positions at every field's first lower bound; before the first
    // descent into the index.
    void resetToLowestKeys();
    // For the key the scan reached: -1 the key is within the bounds, -2 the
    // scan is done, i >= 0 skip: keep the key's first i values and then
    // either move past every key with that prefix (skipPrefix) or seek to
    // the seek values (seekInclusive per field).
    int advance(const BSONObj& currentKey);

    const std::vector<const BSONElement*>& seekValues() const {
        return _seekValues;
    }
    const std::vector<bool>& seekInclusive() const {
        return _seekInclusive;
    }
    bool skipPrefix() const {
        return _skipPrefix;
    }
    const IntervalPositionCounter& positions() const {
        return _indexes;
    }

private:
    int checkCurrentInterval(int i, const BSONElement& v, bool reverse, bool first, bool* atInclusiveUpper);
    bool limitReachedOnLastField(int i) const;
    int seekToLowerBounds(int i);
    int skipPastPrefix(int i);
    int skipPastZeroed(int i);

    const FieldRangeVector& _v;
    IntervalPositionCounter _indexes;
    std::vector<const BSONElement*> _seekValues;
    std::vector<bool> _seekInclusive;
    bool _skipPrefix = false;
    int _endOfConstrainedFields;
};

// The field ranges of a query with a top-level $or: the whole query's pair
// and one pair per clause; taking a clause subtracts what it covered from
// the clauses left. User errors 13262, 13263, 13291; popping with no clause
// left is internal error 13274.
class OrClauseQueue {
public:
    OrClauseQueue(const char* ns, const BSONObj& query, bool optimize = true);

    SpecialIndexMap special() const;
    bool hasMoreClauses() const {
        return !_clauses.empty();
    }
    bool clausesExhausted() const {
        return _clauses.empty();
    }
    // The whole query's pair intersected with the current clause; owned by
    // the caller.
    std::unique_ptr<FieldRangeSetPair> topPair() const;
    // Takes the current clause, served by index idxNo of the collection
    // (-1 and an empty key pattern: no index).
    void popClause(const NamespaceDetails* d, int idxNo, const BSONObj& keyPattern);
    // Takes the current clause by its single-key ranges, without an index.
    void popClauseSingleKey();

    const FieldRangeSetPair& basePair() const {
        return _baseSet;
    }
    BSONObj originalQuery() const {
        return _baseSet.sourceQuery();
    }

private:
    void checkMayPop() const;
    void removeCovered(const FieldRangeSet& covering, const NamespaceDetails* d, int idxNo,
                       const BSONObj& keyPattern);

    FieldRangeSetPair _baseSet;
    std::vector<FieldRangeSetPair> _clauses;
    std::vector<FieldRangeSetPair> _unreducedClauses;
    std::vector<FieldRangeSetPair> _takenClauses;
    bool _orFound = false;
};

}  // namespace telvo
