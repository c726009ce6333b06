/*
 * Runs the sort as a sequence of states: the first work builds the key generator and comparator,
 * later ones take one child answer each until IS_EOF, and from then on each work hands out one
 * sorted item. A loading result goes through takeChildResult, which either refuses it early or
 * builds its key and passes it to addToBuffer. workOffering does the same loading in batches when
 * there is a limit. _wsidByDiskLoc must stay in step with the buffered members, so buffering,
 * displacing, returning and invalidating each update it.
 */
#include "telvo/db/exec/sort.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// What each buffered document is charged beyond its BSON size.
constexpr std::uint64_t kItemOverheadBytes = 8;

}  // namespace

BSONObj makeSortKey(const SortStageKeyGenerator& keys, const WorkingSetMember& member) {
    double score = 0;
    if (member.hasComputed(COMPUTED_TEXT_SCORE))
        score = static_cast<const TextScoreComputedData*>(member.getComputed(COMPUTED_TEXT_SCORE))->getScore();
    return keys.makeSortKey(member.obj, score);
}

namespace {

// Size word, type byte, empty name, value, end marker.
constexpr int kIntKeyBytes = 4 + 1 + 1 + 4 + 1;
constexpr int kEightByteKeyBytes = 4 + 1 + 1 + 8 + 1;

// Answers 0 when neither side is less, which would make a NaN equal to every number; ofValue keeps
// NaN out.
template <class T>
int threeWay(T left, T right) {
    return left < right ? -1 : (right < left ? 1 : 0);
}

}  // namespace

SortStage::SortNumber SortStage::SortNumber::of(const BSONObj& key) {
    // Only a key of one number under the empty name has one of these sizes.
    const int size = key.objsize();
    // Byte 4 follows the size word and is the first element's type, or the end marker of an empty
    // key, which falls to the default case. {"": 5} takes 11 bytes as an int and 15 as a long or
    // double; a second field or a longer name adds bytes, so such a key stays EOO.
    switch (key.bytes()[4]) {
        case NumberInt:
            return size == kIntKeyBytes ? ofValue(key.firstElement()) : SortNumber();
        case NumberLong:
        case NumberDouble:
            return size == kEightByteKeyBytes ? ofValue(key.firstElement()) : SortNumber();
        default:
            return SortNumber();
    }
}

// The type set here tells which union member may be read: integer for both integer types, real for
// a double. Anything else keeps EOO and is compared through woCompare.
inline SortStage::SortNumber SortStage::SortNumber::ofValue(const BSONElement& value) {
    SortNumber number;
    switch (value.type()) {
        case NumberInt:
            number.type = NumberInt;
            number.integer = BSONElement::readLittleEndian<std::int32_t>(value.value());
            break;
        case NumberLong:
            number.type = NumberLong;
            number.integer = BSONElement::readLittleEndian<long long>(value.value());
            break;
        case NumberDouble:
            // NaN is left to the general comparison.
            if (!std::isnan(BSONElement::readLittleEndian<double>(value.value()))) {
                number.type = NumberDouble;
                number.real = BSONElement::readLittleEndian<double>(value.value());
            }
            break;
        default:
            break;
    }
    return number;
}

SortStage::SortItemComparator::SortItemComparator(const BSONObj& pattern)
    : _pattern(pattern), _firstDescending(pattern.firstElement().numberDouble() < 0) {}

// Both numbers must have the same type, not EOO, because a.type picks the union member read on
// both sides. Under {a: -1}, 9 against 7 gives 1, negated to -1, so 9 goes first.
int SortStage::SortItemComparator::numberOrder(const SortNumber& a, const SortNumber& b) const {
    // What woCompare gives for one number of the same type on each side.
    const int order = a.type == NumberDouble ? threeWay(a.real, b.real) : threeWay(a.integer, b.integer);
    return _firstDescending ? -order : order;
}

bool SortStage::SortItemComparator::numberGoesBefore(const SortNumber& number,
                                                     const DiskLoc& loc,
                                                     const SortBufferItem& b) const {
    const int keyOrder = numberOrder(number, b.number);
    if (keyOrder != 0)
        return keyOrder < 0;
    return loc < b.loc;
}

bool SortStage::SortItemComparator::operator()(const SortBufferItem& a, const SortBufferItem& b) const {
    int keyOrder;
    // Two EOO types are equal too but hold no number, hence the first test. An int against a
    // double also takes the general path.
    if (a.number.type != EOO && a.number.type == b.number.type) {
        keyOrder = numberOrder(a.number, b.number);
    } else {
        keyOrder = a.sortKey.woCompare(b.sortKey, _pattern, false);
    }
    if (keyOrder != 0)
        return keyOrder < 0;
    // The null location has file number -1, so it orders first; descending
    // pattern fields do not reverse this tie-break.
    return a.loc < b.loc;
}

SortStage::SortStage(const SortStageParams& params, WorkingSet* ws, PlanStage* child)
    : SingleChildStage(child),
      _ws(ws),
      _pattern(params.pattern),
      _query(params.query),
      _limit(params.limit) {}

SortStage::~SortStage() = default;

// _resultIterator is set only when loading ends, so _sorted has to be tested before it.
bool SortStage::isEOF() {
    // The stage's own state first: while loading, the child is not asked.
    return _sorted && _resultIterator == _data.end() && _child->isEOF();
}

// In line in both callers: the one step of a loading sort made for each of
// the child's results.
[[gnu::always_inline]] inline PlanStage::StageState SortStage::takeChildResult(WorkingSetID id) {
    WorkingSetMember* member = _ws->get(id);
    verify(member->hasObj());
    if (refusedBeforeItsKey(member->obj, member->hasLoc() ? member->loc : DiskLoc())) {
        _ws->free(id);
        ++_commonStats.needTime;
        return NEED_TIME;
    }
    BSONObj sortKey = makeSortKey(*_sortKeyGen, *member);
    const SortNumber number = SortNumber::of(sortKey);
    // The item copies the location because invalidate takes the member's away; an item's place
    // among those already buffered must not change with it.
    SortBufferItem item{id, std::move(sortKey), member->hasLoc() ? member->loc : DiskLoc(), number};
    addToBuffer(std::move(item));
    ++_commonStats.needTime;
    return NEED_TIME;
}

PlanStage::StageState SortStage::work(WorkingSetID* out) {
    ++_commonStats.works;

    if (!_sortKeyGen) {
        _sortKeyGen = std::make_unique<SortStageKeyGenerator>(_pattern, _query);
        _cmp = std::make_unique<SortItemComparator>(_sortKeyGen->comparisonPattern());
        if (_limit > 1)
            _dataSet = std::make_unique<std::multiset<SortBufferItem, SortItemComparator>>(*_cmp);
        return NEED_TIME;
    }

    // The check runs one work after the result that crossed the limit, which was still buffered
    // and answered NEED_TIME. Nothing lowers _memUsage once this returns, so every later work
    // fails as well.
    if (_memUsage > kMaxStageMemoryUsageBytes)
        return FAILURE;

    if (isEOF())
        return IS_EOF;

    if (_sorted) {
        verify(_resultIterator != _data.end());
        const WorkingSetID wsid = _resultIterator->wsid;
        ++_resultIterator;
        *out = wsid;
        // The member now belongs to the caller. An entry left in the map would let a later
        // invalidate reach a member this stage has given up.
        WorkingSetMember* member = _ws->get(wsid);
        if (member->hasLoc())
            _wsidByDiskLoc.erase(member->loc);
        ++_commonStats.advanced;
        return ADVANCED;
    }

    WorkingSetID id = WorkingSet::INVALID_ID;
    const StageState code = _child->work(&id);
    if (code == ADVANCED)
        return takeChildResult(id);
    return takeChildAnswer(code, id, out);
}

PlanStage::StageState SortStage::takeChildAnswer(StageState code, WorkingSetID id, WorkingSetID* out) {
    if (code == ADVANCED)
        return takeChildResult(id);
    if (code == IS_EOF) {
        if (_limit == 0) {
            // The comparator tells apart every two items with distinct
            // locations; stability keeps equal unlocated items in arrival
            // order, as the limited modes do.
            std::stable_sort(_data.begin(), _data.end(), *_cmp);
        } else if (_limit > 1) {
            _data.assign(_dataSet->begin(), _dataSet->end());
            _dataSet.reset();
        }
        // Taken only after _data has its final contents, since filling it would invalidate the
        // iterator. With limit 1 there is at most one item and nothing to sort.
        _resultIterator = _data.begin();
        _sorted = true;
        ++_commonStats.needTime;
        return NEED_TIME;
    }
    passUpChildAnswer(code, id, out, &_commonStats);
    return code;
}

PlanStage::StageState SortStage::workOffering(int maxWorks, int* worked, ResultOffer& offer, WorkingSetID* out) {
    int works = 0;
    // Each work of the loading stage works the child once, as work does,
    // and answers NEED_TIME for each of the child's works but the last of a
    // batch: a NEED_TIME of the child or a result it refused.
    while (_sortKeyGen && !_sorted && _limit != 0 && _memUsage <= kMaxStageMemoryUsageBytes && works < maxWorks) {
        int childWorks = 0;
        WorkingSetID id = WorkingSet::INVALID_ID;
        RefusalOffer refusal(*this);
        const StageState code = _child->workOffering(maxWorks - works, &childWorks, refusal, &id);
        works += childWorks;
        _commonStats.works += childWorks;
        // The last child work is counted by takeChildAnswer. If the child uses 4 works and ends
        // with a result, 3 are added here and 1 there, and with maxWorks 10 the next round may use
        // 6.
        _commonStats.needTime += childWorks - 1;
        const StageState state = takeChildAnswer(code, id, out);
        if (state != NEED_TIME) {
            *worked = works;
            return state;
        }
    }
    if (works == maxWorks) {
        *worked = works;
        return NEED_TIME;
    }
    int rest = 0;
    // Works can be left over when the key generator is not built yet, there is no limit, loading
    // has ended or the memory limit was passed. The base class spends them, and its count is added
    // to the batch's.
    const StageState state = PlanStage::workOffering(maxWorks - works, &rest, offer, out);
    *worked = works + rest;
    return state;
}

std::uint64_t SortStage::chargeOf(WorkingSetID wsid) const {
    return static_cast<std::uint64_t>(_ws->get(wsid)->obj.objsize()) + kItemOverheadBytes;
}

void SortStage::discard(WorkingSetID wsid) {
    WorkingSetMember* member = _ws->get(wsid);
    if (member->hasLoc())
        _wsidByDiskLoc.erase(member->loc);
    _ws->free(wsid);
}

void SortStage::track(WorkingSetID wsid) {
    const WorkingSetMember* member = _ws->get(wsid);
    if (member->hasLoc())
        _wsidByDiskLoc[member->loc] = wsid;
}

// Callable only while loading: with a limit above 1, _dataSet exists from the first work until the
// child is exhausted. The set runs from best to worst, so its last item is the one to beat. The
// pointer holds only until the buffer next changes.
const SortStage::SortBufferItem* SortStage::worstKept() const {
    if (_limit == 1)
        return _data.empty() ? nullptr : &_data[0];
    if (_limit > 1 && _dataSet->size() == static_cast<std::size_t>(_limit))
        return &*std::prev(_dataSet->end());
    return nullptr;
}

bool SortStage::refusedBeforeItsKey(const BSONObj& obj, const DiskLoc& loc) const {
    const SortBufferItem* worst = worstKept();
    if (!worst || worst->number.type == EOO)
        return false;
    BSONElement value;
    if (!_sortKeyGen->singleKeyValue(obj, &value))
        return false;
    const SortNumber number = SortNumber::ofValue(value);
    if (number.type != worst->number.type)
        return false;
    // With limit 2, pattern {a: 1} and ints 3 and 7 kept, a new int 9 does not go before 7 and is
    // refused, while 5 goes on to have its key built. An equal number is decided by location, and
    // a full tie is refused.
    return !_cmp->numberGoesBefore(number, loc, *worst);
}

void SortStage::addToBuffer(SortBufferItem item) {
    const std::uint64_t charge = chargeOf(item.wsid);
    if (_limit == 0) {
        track(item.wsid);
        _data.push_back(std::move(item));
        _memUsage += charge;
        return;
    }

    if (_limit == 1) {
        if (_data.empty()) {
            track(item.wsid);
            _data.push_back(std::move(item));
            _memUsage = charge;
            return;
        }
        // On ties the item kept first stays.
        if ((*_cmp)(item, _data[0])) {
            const WorkingSetID victim = _data[0].wsid;
            // Discard comes before track: if both members had the same location, the erase would
            // otherwise remove the new member's entry.
            discard(victim);
            track(item.wsid);
            _data[0] = std::move(item);
            _memUsage = charge;
        } else {
            _ws->free(item.wsid);
        }
        return;
    }

    if (_dataSet->size() < static_cast<std::size_t>(_limit)) {
        track(item.wsid);
        _dataSet->insert(std::move(item));
        _memUsage += charge;
        return;
    }
    auto last = std::prev(_dataSet->end());
    if ((*_cmp)(item, *last)) {
        // The victim's id and charge are read first, because erase ends the iterator and discard
        // frees the member. With 300 bytes charged, a newcomer of 50 replacing a victim of 120
        // leaves 230.
        const WorkingSetID victim = last->wsid;
        _memUsage += charge;
        _memUsage -= chargeOf(victim);
        _dataSet->erase(last);
        discard(victim);
        track(item.wsid);
        _dataSet->insert(std::move(item));
    } else {
        _ws->free(item.wsid);
    }
}

void SortStage::invalidate(const DiskLoc& dl, InvalidationType type) {
    SingleChildStage::invalidate(dl, type);

    // A record moved is as gone as a record deleted: the member keeps a copy.
    auto found = _wsidByDiskLoc.find(dl);
    // A location that was never buffered, or whose member was displaced or returned, has no entry
    // and needs nothing more.
    if (found == _wsidByDiskLoc.end())
        return;
    WorkingSetMember* member = _ws->get(found->second);
    verify(member->loc == dl);
    fetchAndInvalidate(member);
    // The member has no location any more, so neither work nor discard would remove this entry
    // later.
    _wsidByDiskLoc.erase(found);
    ++_specificStats.forcedFetches;
}

std::unique_ptr<PlanStageStats> SortStage::getStats() {
    auto stats = statsWithChild(STAGE_SORT);
    stats->specific = std::make_unique<SortStats>(_specificStats);
    return stats;
}

}  // namespace telvo
