#include "telvo/db/query/index_bounds_builder.h"

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <limits>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/geo/geo_s2_module.h"
#include "telvo/db/index/hasher.h"
#include "telvo/db/matcher/expression_array.h"
#include "telvo/db/matcher/expression_leaf.h"
#include "telvo/db/query/query_planner_params.h"
#include "telvo/db/query/s2_common.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"

namespace telvo {

namespace {

// Interval start order: the lower start first; at equal values an inclusive
// start before an exclusive one.
bool startsBefore(const Interval& left, const Interval& right) {
    const int cmp = compareIntervalValues(left.start, right.start);
    if (cmp != 0)
        return cmp < 0;
    return left.startInclusive && !right.startInclusive;
}

bool isNullRange(const BSONObj& dataObj, bool startInclusive, bool endInclusive) {
    BSONObjIterator it(dataObj);
    const BSONElement start = it.next();
    const BSONElement end = it.next();
    return compareIntervalValues(start, end) == 0 && !(startInclusive && endInclusive);
}

// Comparison kinds translate into [bottom, operand] or [operand, top] of the
// operand's type class. Numbers of all types form one class whose least
// value is NaN (the canonical order puts NaN below every other number) and
// whose greatest is +infinity; other classes take their type's bracketing
// values.
void appendBottom(BSONObjBuilder* builder, const BSONElement& operand) {
    if (operand.isNumber())
        builder->append("", std::numeric_limits<double>::quiet_NaN());
    else
        builder->appendMinElementForType("", operand.type());
}

void appendTop(BSONObjBuilder* builder, const BSONElement& operand) {
    if (operand.isNumber())
        builder->append("", std::numeric_limits<double>::infinity());
    else
        builder->appendMaxElementForType("", operand.type());
}

// Null and undefined operands are equal to each other and to a missing
// field under the matcher's comparisons; a missing field is keyed as null.
bool isNullish(const BSONElement& operand) {
    return operand.type() == telvo::Null || operand.type() == Undefined;
}

// The looser of two tightnesses: a superset checked on the document is
// looser than one checked on the key, which is looser than an exact list.
IndexBoundsBuilder::BoundsTightness looser(IndexBoundsBuilder::BoundsTightness left,
                                           IndexBoundsBuilder::BoundsTightness right) {
    constexpr auto rank = [](IndexBoundsBuilder::BoundsTightness tightness) {
        switch (tightness) {
            case IndexBoundsBuilder::EXACT: return 0;
            case IndexBoundsBuilder::INEXACT_COVERED: return 1;
            case IndexBoundsBuilder::INEXACT_FETCH: return 2;
        }
        return 2;
    };
    return rank(left) >= rank(right) ? left : right;
}

// Every number: the canonical order puts NaN below -infinity.
Interval allNumbers() {
    BSONObjBuilder builder;
    builder.append("", std::numeric_limits<double>::quiet_NaN());
    builder.append("", std::numeric_limits<double>::infinity());
    return IndexBoundsBuilder::makeRangeInterval(builder.obj(), true, true);
}

// The kinds of $elemMatch child whose intervals hold each array member
// they match; a member of the indexed array is one of its keys.
bool boundsHoldMatchingMembers(MatchExpression::MatchType type) {
    switch (type) {
        case MatchExpression::EQ:
        case MatchExpression::LT:
        case MatchExpression::LTE:
        case MatchExpression::GT:
        case MatchExpression::GTE:
        case MatchExpression::REGEX:
        case MatchExpression::MOD:
        case MatchExpression::TYPE_OPERATOR:
        case MatchExpression::MATCH_IN:
            return true;
        default:
            return false;
    }
}

bool isHashedField(const BSONElement& keyPatternElt) {
    return keyPatternElt.type() == String && keyPatternElt.str() == "hashed";
}

void translateGeo(const MatchExpression* expr, const BSONElement& elt, const IndexEntry& index,
                  OrderedIntervalList* oilOut) {
    if (elt.type() == String && elt.str() == "2dsphere") {
        // The covering is the spherical geometry module's.
        using Cover = decltype(&telvoCoverGeometryFor2dsphere);
        static const Cover cover =
            reinterpret_cast<Cover>(findGeoS2ModuleSymbol(kCoverGeometryFor2dsphereEntryPoint));
        Status covered = Status::OK();
        cover(*expr, index.infoObj, oilOut, &covered);
        uassertStatusOK(covered);
        return;
    }
    warning() << "Planner error trying to build geo bounds for " << elt.toString() << " index element.";
    verify(0);
}

}  // namespace

Interval IndexBoundsBuilder::allValues() {
    // Built once: every key field no predicate bounds gets a copy, which
    // shares the one buffer (its count is atomic).
    static const Interval kAllValues = [] {
        BSONObjBuilder builder;
        builder.appendMinKey("");
        builder.appendMaxKey("");
        return makeRangeInterval(builder.obj(), true, true);
    }();
    return kAllValues;
}

Interval IndexBoundsBuilder::makePointInterval(const BSONObj& obj) {
    Interval interval;
    interval.intervalData = obj;
    interval.startInclusive = interval.endInclusive = true;
    interval.start = interval.end = obj.firstElement();
    return interval;
}

Interval IndexBoundsBuilder::makePointInterval(const std::string& str) {
    BSONObjBuilder builder;
    builder.append("", str);
    return makePointInterval(builder.obj());
}

Interval IndexBoundsBuilder::makeRangeInterval(const BSONObj& obj, bool startInclusive, bool endInclusive) {
    Interval interval;
    interval.intervalData = obj;
    BSONObjIterator it(obj);
    verify(it.hasMore());
    interval.start = it.next();
    verify(it.hasMore());
    interval.end = it.next();
    interval.startInclusive = startInclusive;
    interval.endInclusive = endInclusive;
    return interval;
}

Interval IndexBoundsBuilder::makeRangeInterval(const std::string& start, const std::string& end, bool startInclusive,
                                               bool endInclusive) {
    BSONObjBuilder builder;
    builder.append("", start);
    builder.append("", end);
    return makeRangeInterval(builder.obj(), startInclusive, endInclusive);
}

BSONObj IndexBoundsBuilder::elementAsObject(const BSONElement& elt) {
    // The object's length word, the element under the empty name and the
    // end byte: bounds hold many such objects, each in a buffer of its size.
    BSONObjBuilder builder(4 + elt.size() - elt.fieldNameBytes() + 1 + 1);
    builder.appendAs(elt, "");
    return builder.obj();
}

BSONObj IndexBoundsBuilder::hashedPointObject(const BSONElement& elt) {
    BSONObjBuilder builder;
    builder.append("", static_cast<long long>(BSONElementHasher::hash64(elt, 0)));
    return builder.obj();
}

bool IndexBoundsBuilder::sameTypeClass(const BSONObj& obj) {
    BSONObjIterator it(obj);
    verify(it.hasMore());
    const BSONElement first = it.next();
    verify(it.hasMore());
    const BSONElement second = it.next();
    return first.typeOrder() == second.typeOrder();
}

std::string IndexBoundsBuilder::regexPrefix(const std::string& pattern, const std::string& flags,
                                            BoundsTightness* tightnessOut) {
    *tightnessOut = INEXACT_COVERED;

    bool multilineOK;
    std::size_t pos = 0;
    if (pattern.size() >= 2 && pattern[0] == '\\' && pattern[1] == 'A') {
        multilineOK = true;
        pos = 2;
    } else if (!pattern.empty() && pattern[0] == '^') {
        multilineOK = false;
        pos = 1;
    } else {
        return "";
    }

    bool extended = false;
    for (char flag : flags) {
        if (flag == 'm') {
            if (!multilineOK)
                return "";
        } else if (flag == 'x') {
            extended = true;
        } else {
            return "";
        }
    }

    std::string prefix;
    const std::size_t length = pattern.size();
    while (pos < length) {
        const char c = pattern[pos++];
        if (c == '*' || c == '?') {
            // The last character collected was made optional.
            if (!prefix.empty())
                prefix.pop_back();
            return prefix;
        }
        if (c == '|')
            return "";
        if (c == '\\') {
            if (pos >= length)
                return prefix;
            const char next = pattern[pos];
            if (next == 'Q') {
                ++pos;
                while (pos < length) {
                    if (pattern[pos] == '\\' && pos + 1 < length && pattern[pos + 1] == 'E') {
                        pos += 2;
                        break;
                    }
                    prefix += pattern[pos++];
                }
                continue;
            }
            if (std::isalpha(static_cast<unsigned char>(next)) || next == '0')
                return prefix;
            prefix += next;
            ++pos;
            continue;
        }
        if (std::strchr("^$.[()+{", c) != nullptr)
            return prefix;
        if (extended) {
            if (c == '#')
                return prefix;
            if (std::isspace(static_cast<unsigned char>(c)))
                continue;
        }
        prefix += c;
    }
    if (!prefix.empty())
        *tightnessOut = EXACT;
    return prefix;
}

void IndexBoundsBuilder::translateRegex(const RegexMatchExpression* rme, OrderedIntervalList* oil,
                                        BoundsTightness* tightnessOut) {
    const std::string prefix = regexPrefix(rme->getString(), rme->getFlags(), tightnessOut);
    if (!prefix.empty()) {
        std::string end = prefix;
        end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
        oil->intervals.push_back(makeRangeInterval(prefix, end, true, false));
    } else {
        BSONObjBuilder builder;
        builder.appendMinElementForType("", String);
        builder.appendMaxElementForType("", String);
        const BSONObj dataObj = builder.obj();
        verify(dataObj.isOwned());
        oil->intervals.push_back(makeRangeInterval(dataObj, true, false));
    }

    BSONObjBuilder regexBuilder;
    regexBuilder.appendRegex("", rme->getString(), rme->getFlags());
    oil->intervals.push_back(makePointInterval(regexBuilder.obj()));
}

void IndexBoundsBuilder::translateEquality(const BSONElement& data, bool isHashed, OrderedIntervalList* oil,
                                           BoundsTightness* tightnessOut) {
    // A hashed index holds hashes only: every point on it is a hash, so no
    // plain value lands among the keys where no key can match it.
    const auto pointObject = [isHashed](const BSONElement& value) {
        return isHashed ? hashedPointObject(value) : elementAsObject(value);
    };

    if (data.type() == Array) {
        const BSONObj members = data.embeddedObject();
        if (members.isEmpty()) {
            oil->intervals.push_back(allValues());
        } else {
            // An array value matches a field holding that array or holding
            // its first member; both points, in interval start order.
            Interval memberPoint = makePointInterval(pointObject(members.firstElement()));
            Interval wholePoint = makePointInterval(pointObject(data));
            if (startsBefore(wholePoint, memberPoint))
                std::swap(memberPoint, wholePoint);
            oil->intervals.push_back(memberPoint);
            if (!memberPoint.equals(wholePoint))
                oil->intervals.push_back(wholePoint);
        }
        *tightnessOut = INEXACT_FETCH;
        return;
    }

    if (isNullish(data)) {
        // Null equals undefined and a missing field, which is keyed as null
        // also where the path ends among an array's scalar members: both
        // points, and the document decides.
        BSONObjBuilder undefinedBuilder;
        undefinedBuilder.appendUndefined("");
        BSONObjBuilder nullBuilder;
        nullBuilder.appendNull("");
        Interval undefinedPoint = makePointInterval(pointObject(undefinedBuilder.obj().firstElement()));
        Interval nullPoint = makePointInterval(pointObject(nullBuilder.obj().firstElement()));
        if (startsBefore(nullPoint, undefinedPoint))
            std::swap(undefinedPoint, nullPoint);
        oil->intervals.push_back(undefinedPoint);
        oil->intervals.push_back(nullPoint);
        *tightnessOut = INEXACT_FETCH;
        return;
    }

    const BSONObj dataObj = pointObject(data);
    verify(dataObj.isOwned());
    oil->intervals.push_back(makePointInterval(dataObj));
    *tightnessOut = isHashed ? INEXACT_FETCH : EXACT;
}

void IndexBoundsBuilder::translate(const MatchExpression* expr, const BSONElement& elt, const IndexEntry& index,
                                   OrderedIntervalList* oilOut, BoundsTightness* tightnessOut) {
    oilOut->name = elt.fieldName();

    const bool isHashed = isHashedField(elt);
    if (isHashed) {
        verify(MatchExpression::EQ == expr->matchType() || MatchExpression::MATCH_IN == expr->matchType());
        // A regular expression has string bounds, which a hashed index
        // cannot serve.
        const bool inWithRegex = MatchExpression::MATCH_IN == expr->matchType() &&
                                 static_cast<const InMatchExpression*>(expr)->getData().numRegexes() > 0;
        verify(!inWithRegex);
    }

    const MatchExpression::MatchType kind = expr->matchType();
    switch (kind) {
        case MatchExpression::EQ: {
            const auto* node = static_cast<const ComparisonMatchExpression*>(expr);
            translateEquality(node->getData(), isHashed, oilOut, tightnessOut);
            break;
        }
        case MatchExpression::LTE:
        case MatchExpression::LT:
        case MatchExpression::GT:
        case MatchExpression::GTE: {
            const BSONElement operand = static_cast<const ComparisonMatchExpression*>(expr)->getData();
            *tightnessOut = EXACT;
            const bool below = kind == MatchExpression::LTE || kind == MatchExpression::LT;
            if (operand.type() == Array) {
                // A range with an array operand matches no value.
                break;
            }
            if (operand.type() == MaxKey || operand.type() == MinKey) {
                // Against MinKey or MaxKey every value of another type
                // matches, a missing field too, and the operand's own type
                // under an inclusive comparison; but a path that ends among
                // an array's scalar members has no value at all, while its
                // key is null.
                oilOut->intervals.push_back(allValues());
                *tightnessOut = INEXACT_FETCH;
                break;
            }
            if (isNullish(operand)) {
                // Only the inclusive comparisons match, exactly where
                // equality does.
                if (kind == MatchExpression::LTE || kind == MatchExpression::GTE)
                    translateEquality(operand, false, oilOut, tightnessOut);
                break;
            }
            BSONObjBuilder builder;
            if (below) {
                appendBottom(&builder, operand);
                builder.appendAs(operand, "");
            } else {
                builder.appendAs(operand, "");
                appendTop(&builder, operand);
            }
            const BSONObj dataObj = builder.obj();
            verify(dataObj.isOwned());
            const bool sameClass = sameTypeClass(dataObj);
            const bool startInclusive = below ? sameClass : kind == MatchExpression::GTE;
            const bool endInclusive = below ? kind == MatchExpression::LTE : sameClass;
            if (!isNullRange(dataObj, startInclusive, endInclusive))
                oilOut->intervals.push_back(makeRangeInterval(dataObj, startInclusive, endInclusive));
            break;
        }
        case MatchExpression::REGEX:
            translateRegex(static_cast<const RegexMatchExpression*>(expr), oilOut, tightnessOut);
            break;
        case MatchExpression::MOD:
            // NaN and the infinities have an integer reading too.
            oilOut->intervals.push_back(allNumbers());
            *tightnessOut = INEXACT_COVERED;
            break;
        case MatchExpression::TYPE_OPERATOR: {
            const int type = static_cast<const TypeMatchExpression*>(expr)->getData();
            *tightnessOut = INEXACT_FETCH;
            switch (type) {
                case NumberDouble:
                case NumberInt:
                case NumberLong:
                    oilOut->intervals.push_back(allNumbers());
                    break;
                case String: case Symbol: case Object: case Array: case BinData: case ObjectId:
                case Bool: case Date: case Timestamp: case Undefined: case telvo::Null: case RegEx:
                case DBRef: case Code: case CodeWScope: case MinKey: case MaxKey: {
                    BSONObjBuilder builder;
                    builder.appendMinElementForType("", type);
                    builder.appendMaxElementForType("", type);
                    oilOut->intervals.push_back(makeRangeInterval(builder.obj(), true, true));
                    break;
                }
                default:
                    // A code no type class answers to: the document decides.
                    oilOut->intervals.push_back(allValues());
                    break;
            }
            break;
        }
        case MatchExpression::MATCH_IN: {
            const ArrayFilterEntries& entries = static_cast<const InMatchExpression*>(expr)->getData();
            *tightnessOut = EXACT;
            // The loosest member decides for the whole list.
            for (const BSONElement& value : entries.equalities()) {
                BoundsTightness memberTightness;
                translateEquality(value, isHashed, oilOut, &memberTightness);
                *tightnessOut = looser(*tightnessOut, memberTightness);
            }
            for (std::size_t i = 0; i < entries.numRegexes(); ++i) {
                BoundsTightness memberTightness;
                translateRegex(entries.regex(i), oilOut, &memberTightness);
                *tightnessOut = looser(*tightnessOut, memberTightness);
            }
            break;
        }
        case MatchExpression::ELEM_MATCH_VALUE: {
            // Children without intervals of their own ($exists, $not, $ne,
            // $nin, $size, a nested $elemMatch) admit every member.
            OrderedIntervalList acc;
            acc.name = oilOut->name;
            acc.intervals.push_back(allValues());
            for (std::size_t i = 0; i < expr->numChildren(); ++i) {
                const MatchExpression* child = expr->getChild(i);
                if (!boundsHoldMatchingMembers(child->matchType()))
                    continue;
                OrderedIntervalList next;
                BoundsTightness ignored;
                translate(child, elt, index, &next, &ignored);
                intersectize(next, &acc);
            }
            for (const Interval& interval : acc.intervals)
                oilOut->intervals.push_back(interval);
            *tightnessOut = INEXACT_FETCH;
            break;
        }
        case MatchExpression::GEO:
            translateGeo(expr, elt, index, oilOut);
            *tightnessOut = INEXACT_FETCH;
            break;
        default:
            warning() << "Planner error, trying to build bounds for expr " << expr->toString();
            verify(0);
    }

    // Equality with an array, $in and $elemMatch append in operand order;
    // the scan and the intersection need the list sorted and disjoint.
    unionize(oilOut);
}

void IndexBoundsBuilder::translateAndIntersect(const MatchExpression* expr, const BSONElement& elt,
                                               const IndexEntry& index, OrderedIntervalList* oilOut,
                                               BoundsTightness* tightnessOut) {
    OrderedIntervalList translated;
    translate(expr, elt, index, &translated, tightnessOut);
    intersectize(translated, oilOut);
}

void IndexBoundsBuilder::translateAndUnion(const MatchExpression* expr, const BSONElement& elt,
                                           const IndexEntry& index, OrderedIntervalList* oilOut,
                                           BoundsTightness* tightnessOut) {
    translate(expr, elt, index, oilOut, tightnessOut);
    unionize(oilOut);
}

void IndexBoundsBuilder::intersectize(const OrderedIntervalList& arg, OrderedIntervalList* oilOut) {
    verify(arg.name == oilOut->name);

    IntervalVector result;
    std::size_t argIndex = 0;
    std::size_t outIndex = 0;
    const IntervalVector& outIntervals = oilOut->intervals;
    while (argIndex < arg.intervals.size() && outIndex < outIntervals.size()) {
        const Interval::IntervalComparison cmp = arg.intervals[argIndex].compare(outIntervals[outIndex]);
        verify(Interval::INTERVAL_UNKNOWN != cmp);
        if (cmp == Interval::INTERVAL_PRECEDES || cmp == Interval::INTERVAL_PRECEDES_COULD_UNION) {
            ++argIndex;
            continue;
        }
        if (cmp == Interval::INTERVAL_SUCCEEDS) {
            ++outIndex;
            continue;
        }
        Interval newInterval = arg.intervals[argIndex];
        newInterval.intersect(outIntervals[outIndex], cmp);
        result.push_back(newInterval);
        switch (cmp) {
            case Interval::INTERVAL_EQUALS:
                ++argIndex;
                ++outIndex;
                break;
            case Interval::INTERVAL_WITHIN:
            case Interval::INTERVAL_OVERLAPS_BEFORE:
                ++argIndex;
                break;
            case Interval::INTERVAL_CONTAINS:
            case Interval::INTERVAL_OVERLAPS_AFTER:
                ++outIndex;
                break;
            default:
                verify(0);
        }
    }
    oilOut->intervals.swap(result);
}

void IndexBoundsBuilder::unionize(OrderedIntervalList* oilOut) {
    IntervalVector& intervals = oilOut->intervals;
    // A lone interval is already sorted and disjoint (and a stable sort
    // would allocate its buffer even for it).
    if (intervals.size() < 2)
        return;
    std::stable_sort(intervals.begin(), intervals.end(), startsBefore);

    std::size_t i = 0;
    while (i + 1 < intervals.size()) {
        const Interval::IntervalComparison cmp = intervals[i].compare(intervals[i + 1]);
        switch (cmp) {
            case Interval::INTERVAL_PRECEDES:
                ++i;
                break;
            case Interval::INTERVAL_EQUALS:
            case Interval::INTERVAL_WITHIN:
                intervals.erase(intervals.begin() + i);
                break;
            case Interval::INTERVAL_CONTAINS:
                intervals.erase(intervals.begin() + i + 1);
                break;
            case Interval::INTERVAL_OVERLAPS_BEFORE:
            case Interval::INTERVAL_PRECEDES_COULD_UNION: {
                BSONObjBuilder builder;
                builder.appendAs(intervals[i].start, "");
                builder.appendAs(intervals[i + 1].end, "");
                const Interval joined = makeRangeInterval(builder.obj(), intervals[i].startInclusive,
                                                          intervals[i + 1].endInclusive);
                intervals[i] = joined;
                intervals.erase(intervals.begin() + i + 1);
                break;
            }
            default:
                verify(Interval::INTERVAL_SUCCEEDS != cmp);
                verify(0);
        }
    }
}

void IndexBoundsBuilder::allValuesForField(const BSONElement& elt, OrderedIntervalList* out) {
    out->name = elt.fieldName();
    out->intervals.push_back(allValues());
}

void IndexBoundsBuilder::allValuesBounds(const BSONObj& keyPattern, IndexBounds* bounds) {
    bounds->fields.resize(keyPattern.nFields());
    BSONObjIterator it(keyPattern);
    std::size_t field = 0;
    while (it.hasMore())
        allValuesForField(it.next(), &bounds->fields[field++]);
    alignBounds(bounds, keyPattern, 1);
}

namespace {

// alignBounds over the fields of kp that `it` steps through.
template <typename KeyFieldIterator>
void alignAlong(IndexBounds* bounds, const BSONObj& kp, KeyFieldIterator it, int scanDir,
                std::uint64_t ascendingFields) {
    // One walk over the key pattern orients each field's list and then
    // judges it as isValidFor does (a list's judgement reads that list
    // alone); the simple form has no lists and is judged whole. Reversing
    // a list turns one that runs ascending into one that runs descending:
    // an ascending list reversed by the field's direction, when that is
    // also the direction it is judged by (not so for a fraction such as
    // -0.5, which reverses nothing but is judged descending), passes.
    bool valid = true;
    std::size_t field = 0;
    while (it.hasMore() && field < bounds->fields.size()) {
        const BSONElement elt = it.next();
        const int direction = (elt.numberInt() >= 0) ? 1 : -1;
        if (direction * scanDir == -1) {
            IntervalVector& intervals = bounds->fields[field].intervals;
            std::reverse(intervals.begin(), intervals.end());
            const bool verbose = verboseQueryLogging();
            for (Interval& interval : intervals) {
                if (verbose)
                    log() << "reversing " << interval.toString();
                interval.reverse();
            }
        }
        // An int field reverses by the sign it is judged by.
        const bool knownAscending = field < 64 && (ascendingFields >> field & 1) != 0 &&
            (elt.type() == NumberInt || direction == (elt.isNumber() && elt.numberDouble() < 0 ? -1 : 1));
        valid = valid && (knownAscending || bounds->fieldIsValidFor(field, elt, scanDir));
        ++field;
    }
    if (bounds->isSimpleRange) {
        valid = bounds->isValidFor(kp, scanDir);
    } else {
        // As isValidFor: one list for each key-pattern field.
        valid = valid && field == bounds->fields.size() && !it.hasMore();
    }

    if (!valid) {
        if (verboseQueryLogging()) {
            log() << "INVALID BOUNDS: " << bounds->toString();
            log() << "kp = " << kp.toString();
            log() << "scanDir = " << scanDir;
        }
        verify(0);
    }
}

}  // namespace

void IndexBoundsBuilder::alignBounds(IndexBounds* bounds, const BSONObj& kp, int scanDir,
                                     std::uint64_t ascendingFields) {
    alignAlong(bounds, kp, BSONObjIterator(kp), scanDir, ascendingFields);
}

void IndexBoundsBuilder::alignBoundsAlong(IndexBounds* bounds, const BSONObj& kp, const BSONElement* keyFields,
                                          std::size_t fieldCount, int scanDir, std::uint64_t ascendingFields) {
    alignAlong(bounds, kp, KeyFieldCursor(keyFields, fieldCount), scanDir, ascendingFields);
}

}  // namespace telvo
