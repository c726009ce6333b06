#include "telvo/db/query/queryutil.h"

#include <climits>
#include <cstring>
#include <set>
#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/jsobj.h"
#include "telvo/db/index/btree_key_generator.h"
#include "telvo/db/key_set.h"
#include "telvo/db/query/index_bounds_builder.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"

namespace telvo {

namespace {

const char kInvalidIndexMessage[] = "FieldRangeSetPair invalid index specified";

// Value order of two bounds; field names ignored.
int compareValues(const BSONElement& left, const BSONElement& right) {
    return left.woCompare(right, false);
}

// The first element of a document that lives as long as the program, its
// sizes measured here: an element keeps the sizes it has not yet measured
// to fill in on first use, and these are read by every thread at once.
BSONElement sharedFirstElement(const BSONObj& document) {
    const BSONElement e = document.firstElement();
    return BSONElement(e.rawdata(), e.fieldNameBytes(), e.size(), BSONElement::MeasuredTag{});
}

const BSONElement& minKeyElement() {
    static const BSONElement element = sharedFirstElement(minKeyDocument());
    return element;
}

const BSONElement& maxKeyElement() {
    static const BSONElement element = sharedFirstElement(maxKeyDocument());
    return element;
}

BSONObj nullOrUndefinedDocument(bool null) {
    BSONObjBuilder b;
    if (null)
        b.appendNull("");
    else
        b.appendUndefined("");
    return b.obj();
}

// "{'':null}" and its undefined twin, built once, never freed, and only
// read afterwards.
const BSONElement& nullElement() {
    static const BSONObj* const document = new BSONObj(nullOrUndefinedDocument(true));
    static const BSONElement element = sharedFirstElement(*document);
    return element;
}

const BSONElement& undefinedElement() {
    static const BSONObj* const document = new BSONObj(nullOrUndefinedDocument(false));
    static const BSONElement element = sharedFirstElement(*document);
    return element;
}

RangeInterval pointInterval(const BSONElement& value) {
    return RangeInterval(RangeBound{value, true}, RangeBound{value, true});
}

// The greater lower bound, the exclusive one at equal values.
const RangeBound& maxLowerBound(const RangeBound& left, const RangeBound& right) {
    const int cmp = compareValues(left._bound, right._bound);
    if (cmp != 0)
        return cmp > 0 ? left : right;
    return left._inclusive ? right : left;
}

// The smaller upper bound, the exclusive one at equal values.
const RangeBound& minUpperBound(const RangeBound& left, const RangeBound& right) {
    const int cmp = compareValues(left._bound, right._bound);
    if (cmp != 0)
        return cmp < 0 ? left : right;
    return left._inclusive ? right : left;
}

bool sameBound(const RangeBound& left, const RangeBound& right) {
    return left._inclusive == right._inclusive && left._bound.woCompare(right._bound, true) == 0;
}

// The interval's upper end lies inside other (at or below other's upper).
bool endsInside(const RangeInterval& interval, const RangeInterval& other) {
    const int cmp = compareValues(interval._upper._bound, other._upper._bound);
    return cmp < 0 || (cmp == 0 && (!interval._upper._inclusive || other._upper._inclusive));
}

bool isElemMatch(const BSONElement& e) {
    return e.embeddedMatchOperator() == BSONObj::opELEM_MATCH;
}

std::string stringField(const BSONObj& document, const char* name) {
    const BSONElement e = document.getField(name);
    return e.type() == String ? e.str() : std::string();
}

BSONObj typeBoundDocument(int type, bool maximum) {
    BSONObjBuilder b;
    if (maximum)
        b.appendMaxElementForType("", type);
    else
        b.appendMinElementForType("", type);
    return b.obj();
}

// Key-pattern field i negative as a number (values between -1 and 0 count).
bool negativeByNumber(const BSONObj& keyPattern, int i) {
    BSONObjIterator it(keyPattern);
    for (int k = 0; k < i; ++k)
        it.next();
    return it.next().numberDouble() < 0;
}

}  // namespace

bool elementLessThan(const BSONElement& left, const BSONElement& right) {
    return compareValues(left, right) < 0;
}

std::string regexIndexPrefix(const std::string& pattern, const std::string& flags) {
    IndexBoundsBuilder::BoundsTightness ignored;
    return IndexBoundsBuilder::regexPrefix(pattern, flags, &ignored);
}

std::string regexIndexPrefix(const BSONElement& regex) {
    if (regex.type() == RegEx)
        return regexIndexPrefix(regex.regex(), regex.regexFlags());
    if (regex.type() == Object) {
        const BSONObj document = regex.embeddedObject();
        return regexIndexPrefix(stringField(document, "$regex"), stringField(document, "$options"));
    }
    verify(false);
    return std::string();
}

std::string prefixSuccessor(const std::string& prefix) {
    if (prefix.empty() || static_cast<unsigned char>(prefix.back()) == 0xFF)
        return std::string();
    std::string successor = prefix;
    successor.back() = static_cast<char>(static_cast<unsigned char>(successor.back()) + 1);
    return successor;
}

bool RangeInterval::isPoint() const {
    if (_cachedPoint == -1)
        _cachedPoint = _lower._inclusive && _upper._inclusive && compareValues(_lower._bound, _upper._bound) == 0;
    return _cachedPoint != 0;
}

bool RangeInterval::isValid() const {
    const int cmp = compareValues(_lower._bound, _upper._bound);
    return cmp < 0 || (cmp == 0 && _lower._inclusive && _upper._inclusive);
}

std::string RangeInterval::toString() const {
    std::string out = _lower._inclusive ? "[" : "(";
    out += " " + _lower._bound.toString(false) + " , " + _upper._bound.toString(false) + " ";
    out += _upper._inclusive ? "]" : ")";
    return out;
}

SpecialIndexMap SpecialIndexMap::combinedWith(const SpecialIndexMap& other) const {
    SpecialIndexMap combined = *this;
    for (const auto& [name, needsIndex] : other)
        combined[name] = combined[name] || needsIndex;
    return combined;
}

std::string SpecialIndexMap::toString() const {
    std::string out;
    for (const auto& [name, needsIndex] : *this)
        out += name + (needsIndex ? " (needs index)" : " (no index needed)") + ", ";
    return out;
}

BSONElement FieldRange::own(const BSONObj& single) {
    _objData.push_back(single);
    return single.firstElement();
}

BSONElement FieldRange::ownString(const std::string& value) {
    BSONObjBuilder b;
    b.append("", value);
    return own(b.obj());
}

// The end of the strings that start with a regular expression's prefix: its
// successor, or the end of the string type (exclusive) when the prefix ends
// in byte 0xFF and has none.
RangeBound FieldRange::prefixUpperBound(const std::string& prefix, bool inclusive) {
    const std::string successor = prefixSuccessor(prefix);
    if (successor.empty())
        return RangeBound{own(typeBoundDocument(String, true)), false};
    return RangeBound{ownString(successor), inclusive};
}

namespace {

// The operator whose range is the complement of op's, for a $not: false
// when $not of op leaves the whole range (equality, $all, $mod, $type).
// $not of $exists flips the existence asked for.
bool negateOperator(int* op, bool* existsSpec) {
    switch (*op) {
        case BSONObj::Equality:
        case BSONObj::opALL:
        case BSONObj::opMOD:
        case BSONObj::opTYPE:
            return false;
        case BSONObj::opNE:
            *op = BSONObj::Equality;
            break;
        case BSONObj::opLT:
            *op = BSONObj::opGTE;
            break;
        case BSONObj::opLTE:
            *op = BSONObj::opGT;
            break;
        case BSONObj::opGT:
            *op = BSONObj::opLTE;
            break;
        case BSONObj::opGTE:
            *op = BSONObj::opLT;
            break;
        case BSONObj::opEXISTS:
            *existsSpec = !*existsSpec;
            break;
        default:
            break;
    }
    return true;
}

}  // namespace

FieldRange::FieldRange(const BSONElement& e, bool isNot, bool optimize) {
    int op = e.matchOperator();
    if (!isNot && !e.eoo() && e.type() != RegEx && op == BSONObj::opIN) {
        buildFromIn(e, optimize);
        return;
    }

    if (e.type() == Array && op == BSONObj::Equality) {
        buildFromArrayEquality(e);
        return;
    }

    _intervals.emplace_back(RangeBound{minKeyElement(), true}, RangeBound{maxKeyElement(), true});
    if (e.eoo()) {
        _exactForIndex = true;
        return;
    }

    bool existsSpec = e.trueValue();

    const bool isRegex = e.type() == RegEx || (e.type() == Object && !e.embeddedObject().getField("$regex").eoo());
    if (isRegex) {
        buildFromRegex(e, isNot, op);
        return;
    }

    const bool comparison = op == BSONObj::Equality || op == BSONObj::opLT || op == BSONObj::opLTE ||
                            op == BSONObj::opGT || op == BSONObj::opGTE;
    if (!isNot && optimize && e.isSimpleValue() && comparison)
        _exactForIndex = true;

    if (isNot && !negateOperator(&op, &existsSpec))
        return;

    if (!buildFromOperator(e, op, existsSpec))
        return;
    _intervals.front()._cachedPoint = -1;
    tightenToType(optimize);
}

void FieldRange::buildFromArrayEquality(const BSONElement& e) {
    const BSONElement member = e.embeddedObject().firstElement();
    const BSONElement memberPoint = member.eoo() ? undefinedElement() : member;
    if (elementLessThan(memberPoint, e)) {
        _intervals.push_back(pointInterval(memberPoint));
        _intervals.push_back(pointInterval(e));
    } else {
        _intervals.push_back(pointInterval(e));
        _intervals.push_back(pointInterval(memberPoint));
    }
}

bool FieldRange::buildFromOperator(const BSONElement& e, int op, bool existsSpec) {
    RangeBound& lower = _intervals.front()._lower;
    RangeBound& upper = _intervals.front()._upper;
    switch (op) {
        case BSONObj::Equality:
            lower = upper = RangeBound{e, true};
            break;
        case BSONObj::opNE:
            _intervals.clear();
            _intervals.emplace_back(RangeBound{minKeyElement(), true}, RangeBound{e, false});
            _intervals.emplace_back(RangeBound{e, false}, RangeBound{maxKeyElement(), true});
            return false;
        case BSONObj::opLT:
            upper = RangeBound{e, false};
            break;
        case BSONObj::opLTE:
            upper = RangeBound{e, true};
            break;
        case BSONObj::opGT:
            lower = RangeBound{e, false};
            break;
        case BSONObj::opGTE:
            lower = RangeBound{e, true};
            break;
        case BSONObj::opALL:
            buildFromAll(e);
            break;
        case BSONObj::opMOD:
            lower = RangeBound{own(typeBoundDocument(NumberDouble, false)), true};
            upper = RangeBound{own(typeBoundDocument(NumberDouble, true)), true};
            break;
        case BSONObj::opTYPE: {
            const int type = e.numberInt();
            const BSONElement minimum = own(typeBoundDocument(type, false));
            const BSONElement maximum = own(typeBoundDocument(type, true));
            _intervals.front() = RangeInterval(RangeBound{minimum, true}, RangeBound{maximum, true});
            break;
        }
        case BSONObj::opREGEX:
        case BSONObj::opOPTIONS:
            break;
        case BSONObj::opELEM_MATCH:
            log() << "warning: shouldn't get here?";
            break;
        case BSONObj::opNEAR:
            _special["2d"] = true;
            _special["2dsphere"] = true;
            break;
        case BSONObj::opWITHIN:
            _special.emplace("2d", false);
            _special.emplace("2dsphere", false);
            break;
        case BSONObj::opGEO_INTERSECTS:
            _special.emplace("2dsphere", false);
            break;
        case BSONObj::opEXISTS:
            if (!existsSpec) {
                _intervals.front() = pointInterval(nullElement());
                return false;
            }
            break;
        default:
            break;
    }
    return true;
}

void FieldRange::buildFromAll(const BSONElement& e) {
    uassert(10370, "$all requires array", e.type() == Array);
    BSONElement value;
    BSONObjIterator members(e.embeddedObject());
    while (members.hasMore() && value.eoo()) {
        const BSONElement member = members.next();
        if (member.type() != RegEx && !isElemMatch(member))
            value = member;
    }
    if (!value.eoo()) {
        _intervals.front()._lower = _intervals.front()._upper = RangeBound{value, true};
        return;
    }
    BSONObjIterator regexes(e.embeddedObject());
    while (regexes.hasMore()) {
        const BSONElement member = regexes.next();
        if (member.type() != RegEx)
            continue;
        const std::string prefix = regexIndexPrefix(member);
        if (prefix.empty())
            continue;
        const BSONElement lowerValue = ownString(prefix);
        _intervals.front() = RangeInterval(RangeBound{lowerValue, true}, prefixUpperBound(prefix, true));
        break;
    }
}

void FieldRange::buildFromIn(const BSONElement& e, bool optimize) {
    uassert(12580, "invalid query", e.isABSONObj());
    std::set<BSONElement, ElementLessThan> values;
    std::vector<FieldRange> regexes;
    bool exact = true;
    BSONObjIterator members(e.embeddedObject());
    while (members.hasMore()) {
        const BSONElement member = members.next();
        uassert(15881, "$elemMatch not allowed within $in", !isElemMatch(member));
        if (member.type() == RegEx) {
            regexes.emplace_back(member, false, optimize);
            exact = false;
            continue;
        }
        values.insert(member);
        if (member.type() == Array) {
            const BSONElement first = member.embeddedObject().firstElement();
            values.insert(first.eoo() ? undefinedElement() : first);
            exact = false;
        } else if (member.type() == Null) {
            exact = false;
        }
    }
    _exactForIndex = exact;
    for (const BSONElement& value : values)
        _intervals.push_back(pointInterval(value));
    for (const FieldRange& regex : regexes)
        unionWith(regex);
}

void FieldRange::buildFromRegex(const BSONElement& e, bool isNot, int op) {
    uassert(13454, "invalid regular expression operator", op == BSONObj::Equality || op == BSONObj::opREGEX);
    if (isNot)
        return;
    const std::string prefix = regexIndexPrefix(e);
    _intervals.clear();
    if (prefix.empty()) {
        const BSONElement minimum = own(typeBoundDocument(String, false));
        _intervals.emplace_back(RangeBound{minimum, true}, RangeBound{own(typeBoundDocument(String, true)), false});
    } else {
        const BSONElement lowerValue = ownString(prefix);
        _intervals.emplace_back(RangeBound{lowerValue, true}, prefixUpperBound(prefix, false));
    }

    if (e.type() == RegEx) {
        _intervals.push_back(pointInterval(e));
    } else {
        const BSONObj document = e.embeddedObject();
        BSONObjBuilder regex;
        regex.appendRegex("", stringField(document, "$regex"), stringField(document, "$options"));
        _intervals.push_back(pointInterval(own(regex.obj())));
    }
}

void FieldRange::tightenToType(bool optimize) {
    if (!optimize)
        return;
    RangeInterval& interval = _intervals.front();
    const BSONElement lower = interval._lower._bound;
    const BSONElement upper = interval._upper._bound;
    if (lower.type() != MinKey && upper.type() == MaxKey && lower.isSimpleValue()) {
        const BSONElement maximum = own(typeBoundDocument(lower.type(), true));
        interval._upper = RangeBound{maximum, maximum.typeOrder() == lower.typeOrder()};
    } else if (lower.type() == MinKey && upper.type() != MaxKey && upper.isSimpleValue()) {
        const BSONElement minimum = own(typeBoundDocument(upper.type(), false));
        interval._lower = RangeBound{minimum, minimum.typeOrder() == upper.typeOrder()};
    }
    interval._cachedPoint = -1;
}

bool FieldRange::isUniversal() const {
    if (empty())
        return false;
    if (compareValues(firstLower(), minKeyElement()) != 0 || compareValues(lastUpper(), maxKeyElement()) != 0)
        return false;
    for (size_t i = 1; i < _intervals.size(); ++i) {
        const RangeBound& earlierUpper = _intervals[i - 1]._upper;
        const RangeBound& laterLower = _intervals[i]._lower;
        if (!earlierUpper._inclusive && !laterLower._inclusive)
            return false;
        if (earlierUpper._bound.woCompare(laterLower._bound, true) < 0)
            return false;
    }
    return true;
}

bool FieldRange::isUniversalEitherWay() const {
    if (isUniversal())
        return true;
    return _intervals.size() == 1 && firstLower().type() == MaxKey && lastUpper().type() == MinKey;
}

bool FieldRange::isEquality() const {
    return !empty() && compareValues(firstLower(), lastUpper()) == 0 && firstLowerInclusive() &&
           lastUpperInclusive();
}

bool FieldRange::isPointSet() const {
    if (empty())
        return false;
    for (const RangeInterval& interval : _intervals) {
        if (!interval.isPoint())
            return false;
    }
    return true;
}

const BSONElement& FieldRange::firstLower() const {
    verify(!empty());
    return _intervals.front()._lower._bound;
}

const BSONElement& FieldRange::lastUpper() const {
    verify(!empty());
    return _intervals.back()._upper._bound;
}

bool FieldRange::firstLowerInclusive() const {
    verify(!empty());
    return _intervals.front()._lower._inclusive;
}

bool FieldRange::lastUpperInclusive() const {
    verify(!empty());
    return _intervals.back()._upper._inclusive;
}

void FieldRange::finishOperation(std::vector<RangeInterval> newIntervals, const FieldRange& other,
                                 bool exactForIndex) {
    _intervals = std::move(newIntervals);
    for (RangeInterval& interval : _intervals)
        interval._cachedPoint = -1;
    // A range combined with itself already holds its documents.
    if (&other != this)
        _objData.insert(_objData.end(), other._objData.begin(), other._objData.end());
    if (_special.empty() && !other._special.empty())
        _special = other._special;
    _exactForIndex = exactForIndex;
    _elemMatchSource = BSONElement();
}

FieldRange& FieldRange::intersectWith(const FieldRange& other, bool singleKey) {
    if (isUniversal() || !singleKey) {
        const SpecialIndexMap combined = _special.combinedWith(other._special);
        if (isUniversal()) {
            *this = other;
        } else {
            if (other.isSubsetOf(*this))
                *this = other;
            _exactForIndex = false;
        }
        _special = combined;
        return *this;
    }

    std::vector<RangeInterval> result;
    size_t i = 0;
    size_t j = 0;
    while (i < _intervals.size() && j < other._intervals.size()) {
        const RangeInterval& mine = _intervals[i];
        const RangeInterval& theirs = other._intervals[j];
        const RangeBound lower = maxLowerBound(mine._lower, theirs._lower);
        const RangeBound upper = minUpperBound(mine._upper, theirs._upper);
        const RangeInterval overlap(lower, upper);
        if (overlap.isValid())
            result.push_back(overlap);
        if (sameBound(upper, mine._upper))
            ++i;
        else
            ++j;
    }
    finishOperation(std::move(result), other, _exactForIndex && other._exactForIndex);
    return *this;
}

FieldRange& FieldRange::unionWith(const FieldRange& other) {
    std::vector<RangeInterval> result;
    RangeInterval running;
    bool haveRunning = false;
    size_t i = 0;
    size_t j = 0;
    while (i < _intervals.size() || j < other._intervals.size()) {
        bool takeMine = j >= other._intervals.size();
        if (!takeMine && i < _intervals.size()) {
            const RangeBound& mine = _intervals[i]._lower;
            const RangeBound& theirs = other._intervals[j]._lower;
            const int cmp = compareValues(mine._bound, theirs._bound);
            takeMine = cmp < 0 || (cmp == 0 && mine._inclusive);
        }
        const RangeInterval& next = takeMine ? _intervals[i++] : other._intervals[j++];
        if (!haveRunning) {
            running = next;
            haveRunning = true;
            continue;
        }
        const int gap = compareValues(running._upper._bound, next._lower._bound);
        if (gap < 0 || (gap == 0 && !running._upper._inclusive && !next._lower._inclusive)) {
            result.push_back(running);
            running = next;
            continue;
        }
        const int reach = compareValues(next._upper._bound, running._upper._bound);
        if (reach > 0 || (reach == 0 && next._upper._inclusive && !running._upper._inclusive))
            running._upper = next._upper;
    }
    if (haveRunning)
        result.push_back(running);
    finishOperation(std::move(result), other, false);
    return *this;
}

FieldRange& FieldRange::subtract(const FieldRange& other) {
    std::vector<RangeInterval> mine = _intervals;
    std::vector<RangeInterval> result;
    size_t i = 0;
    size_t j = 0;
    while (i < mine.size() && j < other._intervals.size()) {
        RangeInterval& current = mine[i];
        const RangeInterval& removed = other._intervals[j];
        const int lowerCmp = compareValues(current._lower._bound, removed._lower._bound);
        if (lowerCmp < 0 || (lowerCmp == 0 && current._lower._inclusive && !removed._lower._inclusive)) {
            const int upperVsLower = compareValues(current._upper._bound, removed._lower._bound);
            if (upperVsLower < 0) {
                result.push_back(current);
                ++i;
            } else if (upperVsLower == 0) {
                RangeInterval kept = current;
                if (current._upper._inclusive && removed._lower._inclusive)
                    kept._upper._inclusive = false;
                result.push_back(kept);
                ++i;
            } else {
                RangeInterval kept = current;
                kept._upper = RangeBound{removed._lower._bound, !removed._lower._inclusive};
                result.push_back(kept);
                if (endsInside(current, removed)) {
                    ++i;
                } else {
                    current._lower = RangeBound{removed._upper._bound, !removed._upper._inclusive};
                    ++j;
                }
            }
            continue;
        }
        const int lowerVsUpper = compareValues(current._lower._bound, removed._upper._bound);
        if (lowerVsUpper > 0 ||
            (lowerVsUpper == 0 && (!current._lower._inclusive || !removed._upper._inclusive))) {
            ++j;
        } else if (endsInside(current, removed)) {
            ++i;
        } else {
            current._lower = RangeBound{removed._upper._bound, !removed._upper._inclusive};
            ++j;
        }
    }
    result.insert(result.end(), mine.begin() + i, mine.end());
    finishOperation(std::move(result), other, false);
    return *this;
}

bool FieldRange::isSubsetOf(const FieldRange& other) const {
    FieldRange remainder = *this;
    remainder.subtract(other);
    return remainder.empty();
}

void FieldRange::reverseInto(FieldRange& target) const {
    verify(_special.empty());
    target._intervals.clear();
    target._objData = _objData;
    for (auto interval = _intervals.rbegin(); interval != _intervals.rend(); ++interval)
        target._intervals.emplace_back(interval->_upper, interval->_lower);
}

std::string FieldRange::toString() const {
    std::string out = "(FieldRange special: { " + _special.toString() + "} intervals: ";
    for (const RangeInterval& interval : _intervals)
        out += interval.toString() + " ";
    return out + ")";
}

FieldRangeSet::FieldRangeSet(const char* ns, const BSONObj& query, bool singleKey, bool optimize,
                             bool elemMatchBounds)
    : _ns(ns), _queries{query.getOwned()}, _singleKey(singleKey), _elemMatchBounds(elemMatchBounds) {
    BSONObjIterator fields(_queries.front());
    while (fields.hasMore())
        addQueryField(fields.next(), optimize);
}

FieldRangeSet::FieldRangeSet(const std::string& ns, bool singleKey, const std::vector<BSONObj>& queries)
    : _ns(ns), _queries(queries), _singleKey(singleKey) {}

const FieldRange& FieldRangeSet::unconstrainedRange() {
    static const FieldRange* const universal = new FieldRange(BSONElement(), false, false);
    return *universal;
}

const FieldRange& FieldRangeSet::range(const char* fieldName) const {
    const auto found = _ranges.find(fieldName);
    return found == _ranges.end() ? unconstrainedRange() : found->second;
}

FieldRange& FieldRangeSet::mutableRange(const char* fieldName) {
    auto found = _ranges.find(fieldName);
    if (found == _ranges.end())
        found = _ranges.emplace(fieldName, unconstrainedRange()).first;
    return found->second;
}

void FieldRangeSet::addQueryField(const BSONElement& e, bool optimize) {
    const char* name = e.fieldName();
    if (name[0] == '$') {
        if (std::strcmp(name, "$and") == 0) {
            uassert(14816, "$and expression must be a nonempty array",
                    e.type() == Array && e.embeddedObject().nFields() > 0);
            addClauses(e, optimize);
            return;
        }
        _exactMatchRepresentation = false;
        if (std::strcmp(name, "$or") == 0) {
            // One clause constrains like a conjunction; several constrain
            // nothing field by field.
            if (e.type() == Array && e.embeddedObject().nFields() == 1)
                addClauses(e, optimize);
            return;
        }
        if (std::strcmp(name, "$nor") == 0 || std::strcmp(name, "$where") == 0 ||
            std::strcmp(name, "$atomic") == 0 || std::strcmp(name, "$isolated") == 0)
            return;
    }

    const bool startsWithNot =
        e.type() == Object && std::strcmp(e.embeddedObject().firstElement().fieldName(), "$not") == 0;
    if (e.embeddedMatchOperator() == BSONObj::Equality && !startsWithNot) {
        narrowField(name, e, false, optimize);
        return;
    }

    const BSONObj operators = e.embeddedObject();
    if (!operators.getField("$regex").eoo())
        narrowField(name, e, false, optimize);
    BSONObjIterator fields(operators);
    while (fields.hasMore()) {
        const BSONElement f = fields.next();
        if (std::strcmp(f.fieldName(), "$not") == 0)
            addNegation(name, f, optimize);
        else
            addOperator(name, f, false, optimize);
    }
}

void FieldRangeSet::addClauses(const BSONElement& clauses, bool optimize) {
    BSONObjIterator members(clauses.embeddedObject());
    while (members.hasMore()) {
        const BSONElement member = members.next();
        uassert(14817, "$and/$or elements must be objects", member.type() == Object);
        BSONObjIterator fields(member.embeddedObject());
        while (fields.hasMore())
            addQueryField(fields.next(), optimize);
    }
}

void FieldRangeSet::addNegation(const char* fieldName, const BSONElement& f, bool optimize) {
    if (f.type() == Object) {
        BSONObjIterator operators(f.embeddedObject());
        while (operators.hasMore()) {
            const BSONElement g = operators.next();
            uassert(13034, "invalid use of $not", g.matchOperator() != BSONObj::Equality);
            addOperator(fieldName, g, true, optimize);
        }
    } else if (f.type() == RegEx) {
        addOperator(fieldName, f, true, optimize);
    } else {
        uassert(13041, "invalid use of $not", false);
    }
}

void FieldRangeSet::addOperator(const char* fieldName, const BSONElement& f, bool negated, bool optimize) {
    const int op = f.matchOperator();
    if (op == BSONObj::opALL) {
        uassert(13050, "$all requires array", f.type() == Array);
        const BSONElement first = f.embeddedObject().firstElement();
        if (isElemMatch(first))
            addElemMatch(fieldName, first.embeddedObject().firstElement(), negated, optimize);
        else
            narrowField(fieldName, f, negated, optimize);
    } else if (op == BSONObj::opELEM_MATCH) {
        addElemMatch(fieldName, f, negated, optimize);
    } else {
        narrowField(fieldName, f, negated, optimize);
    }
}

void FieldRangeSet::addElemMatch(const char* fieldName, const BSONElement& f, bool negated, bool optimize) {
    _exactMatchRepresentation = false;
    if (!_elemMatchBounds || negated)
        return;
    const BSONObj subQuery = f.checkedObject();
    const BSONElement first = subQuery.firstElement();
    if (first.matchOperator() == BSONObj::Equality && std::strcmp(first.fieldName(), "$not") != 0) {
        // The sub-query names fields of the array's members.
        FieldRangeSet members(_ns.c_str(), subQuery, _singleKey, optimize);
        for (auto& [name, range] : members._ranges) {
            if (name.find('.') == std::string::npos)
                range.setElemMatchSource(f);
        }
        intersectWith(*members.prefixed(fieldName));
    } else {
        // The sub-query holds operators on the members themselves.
        intersectWith(FieldRangeSet(_ns.c_str(), f.wrapWithName(fieldName), true, optimize, false));
    }
}

void FieldRangeSet::narrowField(const char* fieldName, const BSONElement& e, bool negated, bool optimize) {
    FieldRange& range = mutableRange(fieldName);
    range.intersectWith(FieldRange(e, negated, optimize), _singleKey);
    if (!range.indexExact())
        _exactMatchRepresentation = false;
}

void FieldRangeSet::appendQueries(const FieldRangeSet& other) {
    if (&other == this)
        return;
    _queries.insert(_queries.end(), other._queries.begin(), other._queries.end());
}

bool FieldRangeSet::matchPossible() const {
    for (const auto& [name, range] : _ranges) {
        if (range.empty())
            return false;
    }
    return true;
}

bool FieldRangeSet::matchPossibleForIndex(const BSONObj& keyPattern) const {
    if (!_singleKey)
        return matchPossible();
    BSONObjIterator fields(keyPattern);
    while (fields.hasMore()) {
        const BSONElement field = fields.next();
        if (std::strcmp(field.fieldName(), "$natural") == 0)
            return true;
        if (range(field.fieldName()).empty())
            return false;
    }
    return true;
}

int FieldRangeSet::countConstrainedFields() const {
    int count = 0;
    for (const auto& [name, range] : _ranges) {
        if (!range.isUniversal())
            ++count;
    }
    return count;
}

bool FieldRangeSet::hasOnlyPoints(const char* fieldName) const {
    return range(fieldName).isPointSet();
}

SpecialIndexMap FieldRangeSet::special() const {
    for (const auto& [name, range] : _ranges) {
        if (!range.special().empty())
            return range.special();
    }
    return SpecialIndexMap();
}

const FieldRangeSet& FieldRangeSet::intersectWith(const FieldRangeSet& other) {
    for (const auto& [name, theirs] : other._ranges) {
        const auto mine = _ranges.find(name);
        if (mine == _ranges.end())
            _ranges.emplace(name, theirs);
        else
            mine->second.intersectWith(theirs, _singleKey);
    }
    appendQueries(other);
    return *this;
}

// What other covers is removed only when it differs from this set on one
// field alone: other must constrain no field this set leaves open, and at
// most one of this set's ranges may reach outside other's.
const FieldRangeSet& FieldRangeSet::subtract(const FieldRangeSet& other) {
    int notCovered = 0;
    std::string notCoveredName;
    auto mine = _ranges.begin();
    auto theirs = other._ranges.begin();
    while (notCovered < 2 && mine != _ranges.end() && theirs != other._ranges.end()) {
        const int cmp = mine->first.compare(theirs->first);
        if (cmp == 0) {
            if (!mine->second.isSubsetOf(theirs->second)) {
                ++notCovered;
                notCoveredName = mine->first;
            }
            ++mine;
            ++theirs;
        } else if (cmp < 0) {
            ++mine;
        } else {
            return *this;
        }
    }
    if (theirs != other._ranges.end() || notCovered > 1)
        return *this;
    if (notCovered == 0) {
        makeImpossible();
        return *this;
    }
    _ranges.at(notCoveredName).subtract(other.range(notCoveredName.c_str()));
    appendQueries(other);
    return *this;
}

void FieldRangeSet::makeImpossible() {
    for (auto& [name, range] : _ranges)
        range.makeEmpty();
}

std::unique_ptr<FieldRangeSet> FieldRangeSet::subset(const BSONObj& keyPattern) const {
    std::unique_ptr<FieldRangeSet> result(new FieldRangeSet(_ns, _singleKey, _queries));
    BSONObjIterator fields(keyPattern);
    while (fields.hasMore()) {
        const char* name = fields.next().fieldName();
        const FieldRange& fieldRange = range(name);
        if (!fieldRange.isUniversal())
            result->_ranges.insert_or_assign(name, fieldRange);
    }
    return result;
}

std::unique_ptr<FieldRangeSet> FieldRangeSet::prefixed(const std::string& prefix) const {
    std::unique_ptr<FieldRangeSet> result(new FieldRangeSet(_ns, _singleKey, _queries));
    for (const auto& [name, range] : _ranges)
        result->_ranges.emplace(prefix + "." + name, range);
    return result;
}

std::string FieldRangeSet::toString() const {
    BSONObjBuilder b;
    for (const auto& [name, range] : _ranges)
        b.append(name, range.toString());
    return b.obj().jsonString(Extended);
}

FieldRangeSetPair::FieldRangeSetPair(const char* ns, const BSONObj& query, bool optimize)
    : _singleKey(ns, query, true, optimize), _multiKey(ns, query, false, optimize) {}

void FieldRangeSetPair::checkIndexNumber(const NamespaceDetails* d, int idxNo) {
    massert(14049, kInvalidIndexMessage, idxNo >= -1);
    massert(14048, kInvalidIndexMessage, idxNo == -1 || (d != nullptr && idxNo < d->getTotalIndexCount()));
}

const FieldRangeSet& FieldRangeSetPair::setForIndex(const NamespaceDetails* d, int idxNo) const {
    checkIndexNumber(d, idxNo);
    if (idxNo == -1)
        return _multiKey;
    return d->isMultikey(idxNo) ? _multiKey : _singleKey;
}

bool FieldRangeSetPair::matchPossible() const {
    return _multiKey.matchPossible();
}

bool FieldRangeSetPair::matchPossibleWithIndex(const NamespaceDetails* d, int idxNo,
                                               const BSONObj& keyPattern) const {
    checkIndexNumber(d, idxNo);
    if (!_multiKey.matchPossible())
        return false;
    if (idxNo == -1)
        return true;
    return setForIndex(d, idxNo).matchPossibleForIndex(keyPattern);
}

FieldRangeSetPair& FieldRangeSetPair::intersectWith(const FieldRangeSetPair& other) {
    _singleKey.intersectWith(other._singleKey);
    _multiKey.intersectWith(other._multiKey);
    return *this;
}

FieldRangeSetPair& FieldRangeSetPair::subtract(const FieldRangeSet& covered) {
    _singleKey.subtract(covered);
    _multiKey.subtract(covered);
    return *this;
}

bool FieldRangeSetPair::noConstrainedFields() const {
    return _singleKey.countConstrainedFields() == 0 && _multiKey.countConstrainedFields() == 0;
}

std::string FieldRangeSetPair::toString() const {
    BSONObjBuilder b;
    b.append("singleKey", _singleKey.toString());
    b.append("multiKey", _multiKey.toString());
    return b.obj().jsonString(Extended);
}

bool isPlainIdQuery(const BSONObj& query) {
    if (query.nFields() != 1)
        return false;
    const BSONElement id = query.firstElement();
    if (std::strcmp(id.fieldName(), "_id") != 0)
        return false;
    if (id.isSimpleValue())
        return true;
    return id.type() == Object && id.embeddedObject().firstElement().fieldName()[0] != '$';
}

long long applyCountSkipLimit(long long count, const BSONObj& cmd) {
    const BSONElement skip = cmd.getField("skip");
    const BSONElement limit = cmd.getField("limit");
    if (skip.isNumber()) {
        long long remaining;
        if (__builtin_sub_overflow(count, skip.numberLong(), &remaining))
            remaining = LLONG_MAX;
        count = remaining < 0 ? 0 : remaining;
    }
    if (limit.isNumber()) {
        const long long requested = limit.numberLong();
        // The most negative limit has no positive twin; it limits nothing.
        const long long magnitude = requested == LLONG_MIN ? LLONG_MAX : (requested < 0 ? -requested : requested);
        if (magnitude != 0 && magnitude < count)
            count = magnitude;
    }
    return count;
}

FieldRangeVector::FieldRangeVector(const FieldRangeSet& frs, const BSONObj& keyPattern, int direction)
    : _keyPattern(keyPattern.getOwned()), _direction(direction < 0 ? -1 : 1), _queries(frs.queries()) {
    verify(frs.matchPossibleForIndex(keyPattern));
    BSONObjIterator fields(_keyPattern);
    while (fields.hasMore()) {
        _keyFieldNames.push_back(fields.next().fieldName());
        _fixedValues.push_back(BSONElement());
    }
    _keyGenerator = std::make_unique<BtreeKeyGeneratorV1>(_keyFieldNames, _fixedValues, false);

    // Multikey: the fields below one array keep their ranges together only
    // when one $elemMatch gave them all.
    std::map<std::string, BSONElement> claimedBy;
    BSONObjIterator pattern(_keyPattern);
    while (pattern.hasMore()) {
        const BSONElement field = pattern.next();
        const FieldRange* range = &frs.range(field.fieldName());
        verify(!range->empty());
        if (!frs.isSingleKey()) {
            const std::string name = field.fieldName();
            const std::string component = name.substr(0, name.find('.'));
            const auto claimed = claimedBy.find(component);
            if (claimed != claimedBy.end()) {
                const BSONElement& source = range->elemMatchSource();
                if (source.eoo() || source.rawdata() != claimed->second.rawdata()) {
                    range = &FieldRangeSet::unconstrainedRange();
                    _hasAllIndexedRanges = false;
                }
            } else if (!range->isUniversal()) {
                claimedBy.emplace(component, range->elemMatchSource());
            }
        }
        const bool forward = (field.numberInt() < 0 ? -1 : 1) * _direction > 0;
        if (forward) {
            _ranges.push_back(*range);
        } else {
            _ranges.emplace_back(BSONElement(), false, false);
            range->reverseInto(_ranges.back());
        }
        verify(!_ranges.back().empty());
    }
    uassert(13385, "combinatorial limit of $in partitioning of result set exceeded",
            combinationCount() <= 3999999);
}

FieldRangeVector::~FieldRangeVector() = default;

bool FieldRangeVector::isForwardField(int i) const {
    BSONObjIterator it(_keyPattern);
    for (int k = 0; k < i; ++k)
        it.next();
    return (it.next().numberInt() < 0 ? -1 : 1) * _direction > 0;
}

unsigned FieldRangeVector::combinationCount() const {
    unsigned long long product = 1;
    for (const FieldRange& range : _ranges) {
        product *= range.intervals().size();
        verify((product >> 32) == 0);
    }
    return static_cast<unsigned>(product);
}

BSONObj FieldRangeVector::firstKey() const {
    return boundKey(true);
}

BSONObj FieldRangeVector::lastKey() const {
    return boundKey(false);
}

// The first key takes each field's first lower bound, the last key each
// field's last upper bound, up to the first exclusive one; the fields after
// it are padded so that the key lies beyond every key with that prefix.
BSONObj FieldRangeVector::boundKey(bool first) const {
    BSONObjBuilder b;
    bool padding = false;
    for (size_t i = 0; i < _ranges.size(); ++i) {
        if (padding) {
            const bool forward = negativeByNumber(_keyPattern, i) == (_direction < 0);
            if (forward == first)
                b.appendMaxKey("");
            else
                b.appendMinKey("");
            continue;
        }
        const RangeBound& bound =
            first ? _ranges[i].intervals().front()._lower : _ranges[i].intervals().back()._upper;
        b.appendAs(bound._bound, "");
        padding = !bound._inclusive;
    }
    return b.obj();
}

BSONObj FieldRangeVector::toBoundsDocument() const {
    BSONObjBuilder b;
    for (size_t i = 0; i < _ranges.size(); ++i) {
        BSONObjBuilder intervals;
        int position = 0;
        for (const RangeInterval& interval : _ranges[i].intervals()) {
            BSONObjBuilder pair;
            pair.appendAs(interval._lower._bound, "0");
            pair.appendAs(interval._upper._bound, "1");
            intervals.appendArray(std::to_string(position++), pair.obj().readableMinMaxKeys());
        }
        b.appendArray(_keyFieldNames[i], intervals.obj());
    }
    return b.obj();
}

std::string FieldRangeVector::toString() const {
    BSONObjBuilder b;
    for (size_t i = 0; i < _ranges.size(); ++i)
        b.append(_keyFieldNames[i], _ranges[i].toString());
    return b.obj().jsonString(Extended);
}

int FieldRangeVector::locateInRange(const BSONElement& v, int i, bool forward, bool* lowerEquality) const {
    *lowerEquality = false;
    const std::vector<RangeInterval>& intervals = _ranges[i].intervals();
    int l = -1;
    int h = static_cast<int>(intervals.size()) * 2;
    while (l + 1 < h) {
        const int m = (l + h) / 2;
        const RangeBound& bound = m % 2 == 0 ? intervals[m / 2]._lower : intervals[m / 2]._upper;
        int cmp = compareValues(bound._bound, v);
        if (!forward)
            cmp = -cmp;
        if (cmp < 0) {
            l = m;
        } else if (cmp > 0) {
            h = m;
        } else {
            if (m % 2 == 0)
                *lowerEquality = true;
            const bool outside = (m % 2 == 0) ? !bound._inclusive : bound._inclusive;
            return outside ? m - 1 : m;
        }
    }
    verify(l + 1 == h);
    return l;
}

bool FieldRangeVector::fieldMatches(const BSONElement& v, int i, bool forward) const {
    bool lowerEquality;
    const int position = locateInRange(v, i, forward, &lowerEquality);
    return position >= 0 && position % 2 == 0;
}

bool FieldRangeVector::keyMatches(const BSONObj& key) const {
    BSONObjIterator values(key);
    for (int i = 0; i < static_cast<int>(_ranges.size()); ++i) {
        if (!values.hasMore() || !fieldMatches(values.next(), i, isForwardField(i)))
            return false;
    }
    return true;
}

bool FieldRangeVector::matches(const BSONObj& doc) const {
    KeySet keys;
    _keyGenerator->getKeys(doc, &keys);
    bool found = false;
    for (const BSONObj& key : keys) {
        if (keyMatches(key)) {
            found = true;
            break;
        }
    }
    LOG(5) << "FieldRangeVector::matches() returns " << (found ? 1 : 0);
    return found;
}

BSONObj FieldRangeVector::firstMatchingKey(const BSONObj& doc) const {
    verify(_direction >= 0);
    KeySet keys{KeySetComparator(_keyPattern)};
    _keyGenerator->getKeys(doc, &keys);
    for (const BSONObj& key : keys) {
        if (keyMatches(key))
            return key;
    }
    return BSONObj();
}

bool FieldRangeVector::isContiguous() const {
    size_t i = 0;
    while (i < _ranges.size() && _ranges[i].isEquality())
        ++i;
    if (i == _ranges.size())
        return true;
    if (_ranges[i].intervals().size() != 1)
        return false;
    for (++i; i < _ranges.size(); ++i) {
        if (!_ranges[i].isUniversalEitherWay())
            return false;
    }
    return true;
}

int FieldRangeVector::endOfConstrainedFields() const {
    int i = static_cast<int>(_ranges.size());
    while (i > 0 && _ranges[i - 1].isUniversalEitherWay())
        --i;
    return i;
}

IntervalPositionCounter::IntervalPositionCounter(int fields, int singleIntervalLimit)
    : _i(fields, -1), _limit(singleIntervalLimit) {}

void IntervalPositionCounter::set(int i, int value) {
    _i[i] = value;
    _count = 0;
}

void IntervalPositionCounter::increment(int i) {
    ++_i[i];
    _count = 0;
}

void IntervalPositionCounter::zeroFrom(int i) {
    for (size_t j = i; j < _i.size(); ++j)
        _i[j] = 0;
    _count = 0;
}

void IntervalPositionCounter::forgetFrom(int i) {
    for (size_t j = i; j < _i.size(); ++j)
        _i[j] = -1;
    _count = 0;
}

void IntervalPositionCounter::countSingleInterval() {
    if (_limit > 0)
        ++_count;
}

bool IntervalPositionCounter::singleIntervalLimitReached() const {
    return _limit > 0 && _count >= _limit;
}

std::string IntervalPositionCounter::toString() const {
    BSONObjBuilder positions;
    for (size_t j = 0; j < _i.size(); ++j)
        positions.append(std::to_string(j), _i[j]);
    BSONObjBuilder b;
    b.appendArray("i", positions.obj());
    b.append("count", _count);
    b.append("limit", _limit);
    return b.obj().jsonString(Extended);
}

int IntervalProbe::compare(const BSONElement& bound) const {
    const int cmp = compareValues(_value, bound);
    const int sign = cmp < 0 ? -1 : (cmp > 0 ? 1 : 0);
    return _reverse ? -sign : sign;
}

int IntervalProbe::upperComparison() {
    if (!_upperValid) {
        _upper = compare(_interval._upper._bound);
        _upperValid = true;
        if (_interval.isPoint()) {
            _lower = _upper;
            _lowerValid = true;
        }
    }
    return _upper;
}

int IntervalProbe::lowerComparison() {
    if (!_lowerValid) {
        if (_interval.isPoint())
            return upperComparison();
        _lower = compare(_interval._lower._bound);
        _lowerValid = true;
    }
    return _lower;
}

bool IntervalProbe::atInclusiveUpperEnd() {
    return upperComparison() == 0 && _interval._upper._inclusive;
}

bool IntervalProbe::atOrPastUpperEnd() {
    return upperComparison() >= 0;
}

bool IntervalProbe::atExclusiveLowerEnd() {
    return lowerComparison() == 0 && !_interval._lower._inclusive;
}

bool IntervalProbe::belowLowerEnd() {
    return lowerComparison() < 0;
}

FieldRangeVectorNavigator::FieldRangeVectorNavigator(const FieldRangeVector& v, int singleIntervalLimit)
    : _v(v),
      _indexes(static_cast<int>(v.ranges().size()), singleIntervalLimit),
      _seekValues(v.ranges().size(), nullptr),
      _seekInclusive(v.ranges().size(), false),
      _endOfConstrainedFields(v.endOfConstrainedFields()) {}

void FieldRangeVectorNavigator::resetToLowestKeys() {
    for (size_t i = 0; i < _v.ranges().size(); ++i) {
        const RangeBound& lower = _v.ranges()[i].intervals().front()._lower;
        _seekValues[i] = &lower._bound;
        _seekInclusive[i] = lower._inclusive;
    }
    _indexes.resetIntervalCount();
}

int FieldRangeVectorNavigator::advance(const BSONObj& currentKey) {
    int latest = -1;
    BSONObjIterator values(currentKey);
    for (int i = 0; i < _endOfConstrainedFields; ++i) {
        const BSONElement v = values.next();
        const std::vector<RangeInterval>& intervals = _v.ranges()[i].intervals();
        const int count = static_cast<int>(intervals.size());
        const bool reverse = negativeByNumber(_v.keyPattern(), i) != (_v.direction() < 0);

        if (i > 0 && !_v.ranges()[i - 1].intervals()[_indexes.get(i - 1)].isPoint())
            _indexes.forgetFrom(i);

        if (_indexes.get(i) == -1) {
            bool lowerEquality;
            const int located = _v.locateInRange(v, i, !reverse, &lowerEquality);
            if (located >= 0 && located % 2 == 0) {
                const int k = located / 2;
                _indexes.set(i, k);
                const int remaining = count - k;
                if (remaining > 1 || (remaining == 1 && compareValues(intervals.back()._upper._bound, v) != 0))
                    latest = i;
                continue;
            }
            if (located == 2 * count - 1)
                return latest == -1 ? -2 : skipPastZeroed(latest + 1);
            _indexes.set(i, (located + 1) / 2);
            return lowerEquality ? skipPastPrefix(i + 1) : seekToLowerBounds(i);
        }

        bool first = true;
        bool atInclusiveUpper = false;
        while (_indexes.get(i) < count) {
            const int r = checkCurrentInterval(i, v, reverse, first, &atInclusiveUpper);
            if (r >= 0)
                return r;
            if (r == -1 && !limitReachedOnLastField(i))
                break;
            _indexes.increment(i);
            _indexes.zeroFrom(i + 1);
            first = false;
        }
        const int left = count - _indexes.get(i);
        if (left > 1 || (left == 1 && !atInclusiveUpper))
            latest = i;
        if (left == 0)
            return latest == -1 ? -2 : skipPastZeroed(latest + 1);
    }
    _indexes.countSingleInterval();
    return -1;
}

int FieldRangeVectorNavigator::checkCurrentInterval(int i, const BSONElement& v, bool reverse, bool first,
                                                    bool* atInclusiveUpper) {
    *atInclusiveUpper = false;
    IntervalProbe probe(_v.ranges()[i].intervals()[_indexes.get(i)], v, reverse);
    if (probe.atInclusiveUpperEnd()) {
        *atInclusiveUpper = true;
        return -1;
    }
    if (probe.atOrPastUpperEnd())
        return -2;
    // The first field never moves backwards.
    if (i == 0 && first)
        return -1;
    if (probe.atExclusiveLowerEnd())
        return skipPastZeroed(i + 1);
    if (!probe.belowLowerEnd())
        return -1;
    _indexes.zeroFrom(i + 1);
    return seekToLowerBounds(i);
}

bool FieldRangeVectorNavigator::limitReachedOnLastField(int i) const {
    return _indexes.singleIntervalLimitReached() && i + 1 == _endOfConstrainedFields;
}

int FieldRangeVectorNavigator::seekToLowerBounds(int i) {
    const RangeBound& current = _v.ranges()[i].intervals()[_indexes.get(i)]._lower;
    _seekValues[i] = &current._bound;
    _seekInclusive[i] = current._inclusive;
    for (size_t j = i + 1; j < _v.ranges().size(); ++j) {
        const RangeBound& lower = _v.ranges()[j].intervals().front()._lower;
        _seekValues[j] = &lower._bound;
        _seekInclusive[j] = lower._inclusive;
    }
    _skipPrefix = false;
    return i;
}

int FieldRangeVectorNavigator::skipPastPrefix(int i) {
    _skipPrefix = true;
    return i;
}

int FieldRangeVectorNavigator::skipPastZeroed(int i) {
    _indexes.zeroFrom(i);
    _skipPrefix = true;
    return i;
}

OrClauseQueue::OrClauseQueue(const char* ns, const BSONObj& query, bool optimize) : _baseSet(ns, query, optimize) {
    BSONObjIterator fields(_baseSet.sourceQuery());
    while (fields.hasMore()) {
        const BSONElement e = fields.next();
        if (std::strcmp(e.fieldName(), "$or") != 0)
            continue;
        uassert(13262, "$or requires nonempty array", e.type() == Array && e.embeddedObject().nFields() > 0);
        BSONObjIterator members(e.embeddedObject());
        while (members.hasMore()) {
            const BSONElement member = members.next();
            uassert(13263, "$or array must contain objects", member.type() == Object);
            _clauses.emplace_back(ns, member.embeddedObject(), optimize);
            uassert(13291, "$or may not contain 'special' query", _clauses.back().singleKeySet().special().empty());
            _unreducedClauses.push_back(_clauses.back());
        }
        _orFound = true;
    }
}

SpecialIndexMap OrClauseQueue::special() const {
    return _baseSet.singleKeySet().special();
}

std::unique_ptr<FieldRangeSetPair> OrClauseQueue::topPair() const {
    auto pair = std::make_unique<FieldRangeSetPair>(_baseSet);
    if (!_clauses.empty())
        pair->intersectWith(_clauses.front());
    return pair;
}

void OrClauseQueue::checkMayPop() const {
    massert(13274, "no or clause to pop", _orFound && !_clauses.empty());
}

void OrClauseQueue::popClause(const NamespaceDetails* d, int idxNo, const BSONObj& keyPattern) {
    checkMayPop();
    const FieldRangeSet* covering = &_unreducedClauses.front().setForIndex(d, idxNo);
    std::unique_ptr<FieldRangeSet> indexed;
    if (!keyPattern.isEmpty() && covering->matchPossibleForIndex(keyPattern)) {
        indexed = covering->subset(keyPattern);
        covering = indexed.get();
    }
    removeCovered(*covering, d, idxNo, keyPattern);
}

void OrClauseQueue::popClauseSingleKey() {
    checkMayPop();
    removeCovered(_unreducedClauses.front().singleKeySet(), nullptr, -1, BSONObj());
}

void OrClauseQueue::removeCovered(const FieldRangeSet& covering, const NamespaceDetails* d, int idxNo,
                                  const BSONObj& keyPattern) {
    // covering may live in the first unreduced clause, which is removed last.
    size_t k = 1;
    while (k < _clauses.size()) {
        _clauses[k].subtract(covering);
        if (!_clauses[k].matchPossible() || (d != nullptr && !_clauses[k].matchPossibleWithIndex(d, idxNo, keyPattern))) {
            _clauses.erase(_clauses.begin() + k);
            _unreducedClauses.erase(_unreducedClauses.begin() + k);
        } else {
            ++k;
        }
    }
    _takenClauses.push_back(_clauses.front());
    _clauses.erase(_clauses.begin());
    _unreducedClauses.erase(_unreducedClauses.begin());
}

}  // namespace telvo
