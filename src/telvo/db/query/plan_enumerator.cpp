/*
 * Turns a match tree whose predicates were rated against indexes into a series of tagged copies,
 * one candidate plan each. init builds a memo of choices from the bottom up while the rating tags
 * are still on the tree, then strips the tags and records where each node stands. Each getNext
 * clones the bare tree, walks the memo from the root's entry to tag the clone, sorts it, and only
 * then advances the memo to the state for the next call. The memo points at nodes of the original
 * tree, so the recorded places are what carries a choice over to the clone. init must therefore
 * run once before the first getNext, and the original tree must keep its shape between calls.
 */
#include "telvo/db/query/plan_enumerator.h"

#include <algorithm>
#include <set>

#include "telvo/bson/util/builder.h"
#include "telvo/db/query/index_tag.h"
#include "telvo/db/query/planner_ixselect.h"
#include "telvo/db/query/query_planner_params.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"

namespace telvo {

namespace {

// The relevance tag index selection left on an indexable predicate, or null.
RelevantTag* relevantTagOf(const MatchExpression* node) {
    return asRelevantTag(node->getTag());
}

// Records, for node and every node under it, the child positions that lead
// to it from the root, appended to *positions, and its place in a pre-order
// walk from the root; prefix holds node's positions, *preorder the number of
// nodes recorded.
template <typename Place>
void recordPlaces(const MatchExpression* node, std::vector<std::size_t>* prefix, std::size_t* preorder,
                  std::vector<std::size_t>* positions, std::unordered_map<const MatchExpression*, Place>* places) {
    const auto begin = static_cast<std::uint32_t>(positions->size());
    positions->insert(positions->end(), prefix->begin(), prefix->end());
    places->emplace(node, Place{begin, static_cast<std::uint32_t>(prefix->size()), (*preorder)++});
    for (std::size_t i = 0; i < node->numChildren(); ++i) {
        prefix->push_back(i);
        recordPlaces(node->getChild(i), prefix, preorder, positions, places);
        // Restores the prefix, so that the next sibling starts from the parent's path again.
        prefix->pop_back();
    }
}

bool isMandatoryPredicate(const MatchExpression* node) {
    return node->matchType() == MatchExpression::GEO_NEAR ||
        node->matchType() == MatchExpression::TEXT;
}

}  // namespace

bool arrayUsesIndexOnChildren(MatchExpression::MatchType type) {
    return type == MatchExpression::ALL || type == MatchExpression::ELEM_MATCH_OBJECT;
}

// Only keeps the pointers: the tree and the index entries must outlive the enumerator, and the key
// field names read later are views into those entries.
PlanEnumerator::PlanEnumerator(const EnumeratorParams& params)
    : _root(params.root),
      _tagOrder(params.root),
      _indices(params.indices),
      _intersect(params.intersect),
      _maxSolutionsPerOr(params.maxSolutionsPerOr),
      _maxSolutionsPerQuery(params.maxSolutionsPerQuery) {}

PlanEnumerator::~PlanEnumerator() = default;

Status PlanEnumerator::init() {
    if (verboseQueryLogging()) {
        log() << "enumerator received root:\n" << _root->toString() << '\n';
    }
    // When the root gets no entry, the enumeration is over before it starts: getNext returns false
    // without looking up the root in the memo.
    _done = !buildMemo(_root);
    // Has to follow buildMemo, which reads the index lists and paths out of these tags. It has to
    // precede the first getNext, because tagFromMemo verifies that the nodes of the clone carry no
    // tag.
    _root->resetTag();
    std::vector<std::size_t> prefix;
    std::size_t preorder = 0;
    recordPlaces(_root, &prefix, &preorder, &_childPositions, &_places);
    return Status::OK();
}

// The id is the memo's size before the entry is added, so it is also the entry's position. A node
// may get one entry only. Callers build the children first, so a child's id is smaller than its
// parent's.
PlanEnumerator::MemoId PlanEnumerator::newMemoEntry(MatchExpression* expr) {
    const MemoId newID = _memo.size();
    verify(_nodeToId.end() == _nodeToId.find(expr));
    _nodeToId[expr] = newID;
    _memo.push_back(std::make_unique<MemoEntry>());
    return newID;
}

PlanEnumerator::MemoEntry* PlanEnumerator::memoEntry(MemoId id) {
    MemoEntry* assign = id < _memo.size() ? _memo[id].get() : nullptr;
    verify(NULL != assign);
    return assign;
}

bool PlanEnumerator::isMultikey(std::size_t index) const {
    return (*_indices)[index].multikey;
}

const BSONObj& PlanEnumerator::keyPattern(std::size_t index) const {
    return (*_indices)[index].keyPattern;
}

// Returns true exactly when node received an entry, which is what lets callers look up its id in
// _nodeToId. An OR needs an entry for every child, whereas an array operator or an AND can do with
// some of them. On failure, entries already made for nodes further down stay in the memo with no
// parent referring to them.
bool PlanEnumerator::buildMemo(MatchExpression* node) {
    if (usesIndexOnOwnField(node)) {
        RelevantTag* rt = relevantTagOf(node);
        // A predicate outside an AND has no sibling to bound the leading key field for it, so only
        // the indexes it can lead count here; its notFirst list is not consulted.
        if (rt == nullptr || rt->first.empty()) {
            return false;
        }
        MemoEntry* entry = memoEntry(newMemoEntry(node));
        entry->pred = std::make_unique<PredicateAssignment>();
        entry->pred->expr = node;
        // Takes the list out of the tag instead of copying it; init drops the tag soon after.
        entry->pred->first.swap(rt->first);
        return true;
    }
    if (node->matchType() == MatchExpression::OR) {
        std::vector<MemoId> subnodes;
        for (std::size_t i = 0; i < node->numChildren(); ++i) {
            MatchExpression* child = node->getChild(i);
            if (!buildMemo(child)) {
                // One branch without an index would have to be answered by other means, which
                // makes index scans for the remaining branches pointless, so the whole OR is given
                // up.
                return false;
            }
            subnodes.push_back(_nodeToId[child]);
        }
        MemoEntry* entry = memoEntry(newMemoEntry(node));
        entry->orAssignment = std::make_unique<OrAssignment>();
        entry->orAssignment->subnodes.swap(subnodes);
        return true;
    }
    if (arrayUsesIndexOnChildren(node->matchType())) {
        std::vector<MemoId> subnodes;
        for (std::size_t i = 0; i < node->numChildren(); ++i) {
            MatchExpression* child = node->getChild(i);
            if (buildMemo(child)) {
                // A child without an entry is left out: it stays untagged in the copies while a
                // sibling supplies the index.
                subnodes.push_back(_nodeToId[child]);
            }
        }
        if (subnodes.empty()) {
            return false;
        }
        MemoEntry* entry = memoEntry(newMemoEntry(node));
        entry->arrayAssignment = std::make_unique<ArrayAssignment>();
        entry->arrayAssignment->subnodes.swap(subnodes);
        return true;
    }
    if (node->matchType() == MatchExpression::AND) {
        return buildAndMemo(node);
    }
    // Any other kind of node gets no entry, and its children are not visited, even if they carry
    // relevance tags.
    return false;
}

// Names of different indexes sit one after another in _keyFieldNames. If {a: 1, b: 1} is read
// first and {c: 1, d: 1, e: 1} second, their spans begin at 0 and 2 with counts 2 and 3. The spans
// are sized on first use, one for each index entry.
void PlanEnumerator::readKeyFields(std::size_t index) {
    if (_keyFieldSpans.empty()) {
        _keyFieldSpans.resize(_indices->size());
    }
    verify(index < _keyFieldSpans.size());
    KeyFieldSpan& span = _keyFieldSpans[index];
    if (span.read) {
        return;
    }
    span.read = true;
    span.begin = _keyFieldNames.size();
    BSONObjIterator keyFields(keyPattern(index));
    while (keyFields.hasMore()) {
        _keyFieldNames.push_back(keyFields.next().fieldNameSlice());
    }
    span.count = _keyFieldNames.size() - span.begin;
}

// Starts at position 1 because callers place the leading field themselves. With key {a: 1, b: 1,
// c: 1, d: 1} and candidates on b and d, b gets position 1, nothing matches c at position 2, and
// the loop stops, so d is not placed. Several candidates on one field all get that field's
// position.
void PlanEnumerator::assignCompoundPositions(const PredVector& candidates,
                                             std::size_t index,
                                             IndexAssignment* assignment) const {
    verify(index < _keyFieldSpans.size() && _keyFieldSpans[index].read);
    const KeyFieldSpan& span = _keyFieldSpans[index];
    for (std::size_t position = 1; position < span.count && !candidates.empty(); ++position) {
        const StringData fieldName = _keyFieldNames[span.begin + position];
        bool matched = false;
        for (MatchExpression* candidate : candidates) {
            // The path is read from the relevance tag, so this can run only while the memo is
            // being built, before init clears the tags.
            RelevantTag* rt = relevantTagOf(candidate);
            if (rt != nullptr && StringData(rt->path) == fieldName) {
                assignment->preds.push_back(candidate);
                assignment->positions.push_back(position);
                matched = true;
            }
        }
        if (!matched) {
            break;
        }
    }
}

// preds and positions run in parallel: positions[i] is the key position of preds[i]. For key {a:
// 1, b: 1} with a > 1, a < 9 and b = 2 in that order, a plain index gets positions 0, 0, 1, while
// a multikey one gets a > 1 alone and no compound predicate. The index must have an entry in
// leading, since at() throws otherwise.
PlanEnumerator::IndexAssignment PlanEnumerator::singleIndexAssignment(
    std::size_t index, const IndexToPredMap& leading, const IndexToPredMap& later) const {
    IndexAssignment assignment;
    assignment.index = index;
    const PredVector& preds = leading.at(index);
    if (isMultikey(index)) {
        // Bounds on a multikey field may not be intersected: one predicate
        // per scan.
        assignment.preds.push_back(preds.front());
        assignment.positions.push_back(0);
        return assignment;
    }
    for (MatchExpression* pred : preds) {
        assignment.preds.push_back(pred);
        assignment.positions.push_back(0);
    }
    auto compound = later.find(index);
    if (compound != later.end()) {
        assignCompoundPositions(compound->second, index, &assignment);
    }
    return assignment;
}

// Adds the choices that combine two sources: a leading index with a subnode, two leading indexes,
// or two subnodes. Within a pair of indexes no predicate is placed on both, which the used list
// enforces. The maps are ordered by index number, so the choices come out in a fixed order.
void PlanEnumerator::addIntersectionChoices(const IndexToPredMap& leading,
                                            const IndexToPredMap& later,
                                            const std::vector<MemoId>& subnodes,
                                            AndAssignment* andAssignment) const {
    // A multikey index led by two or more predicates is offered once by itself with all of them,
    // as opposed to singleIndexAssignment, which keeps just the first. It is then kept out of
    // every combination with subnodes or other indexes.
    auto takesAllOnOneIndex = [&](std::size_t index, std::size_t predCount) {
        return isMultikey(index) && predCount >= 2;
    };
    // The predicates one choice has placed; a handful, so a list.
    typedef std::vector<MatchExpression*> PredList;
    auto isUsed = [](const PredList& used, MatchExpression* pred) {
        return std::find(used.begin(), used.end(), pred) != used.end();
    };
    // The lists of one pair of indexes, kept from pair to pair so that
    // they are allocated a few times a planning rather than at each pair.
    PredList used;
    PredVector unused;
    auto fillUnused = [&](const PredVector& preds) {
        unused.clear();
        for (MatchExpression* pred : preds) {
            if (!isUsed(used, pred)) {
                unused.push_back(pred);
            }
        }
    };
    for (auto firstIt = leading.begin(); firstIt != leading.end(); ++firstIt) {
        IndexAssignment allLeading;
        allLeading.index = firstIt->first;
        for (MatchExpression* pred : firstIt->second) {
            allLeading.preds.push_back(pred);
            allLeading.positions.push_back(0);
        }
        if (takesAllOnOneIndex(firstIt->first, firstIt->second.size())) {
            AndChoice& choice = andAssignment->choices.emplace_back();
            choice.assignments.push_back(allLeading);
            continue;
        }
        // Only leading predicates go into these choices; compound positions are not filled in next
        // to a subnode.
        for (MemoId subnode : subnodes) {
            AndChoice& choice = andAssignment->choices.emplace_back();
            choice.assignments.push_back(allLeading);
            choice.subnodes.push_back(subnode);
        }
        // Starting after firstIt visits each pair once: four leading indexes make at most 6 pairs.
        for (auto secondIt = std::next(firstIt); secondIt != leading.end(); ++secondIt) {
            if (takesAllOnOneIndex(secondIt->first, secondIt->second.size())) {
                continue;
            }
            // The index with the greater key pattern takes its predicates
            // first, so that a compound index keeps the predicates it can
            // bound and the other index gets only what is left.
            auto fillFirst = firstIt;
            auto fillSecond = secondIt;
            if (keyPattern(firstIt->first)
                    .woCompare(keyPattern(secondIt->first), BSONObj(), true) < 0) {
                std::swap(fillFirst, fillSecond);
            }
            // Each assignment holds at most its leading and its later
            // predicates: its lists are allocated once.
            auto compoundFirst = later.find(fillFirst->first);
            auto compoundSecond = later.find(fillSecond->first);
            const auto reserveFor = [&later](IndexAssignment* assignment, IndexToPredMap::const_iterator leadingPreds,
                                             IndexToPredMap::const_iterator laterPreds) {
                const std::size_t most =
                    leadingPreds->second.size() + (laterPreds == later.end() ? 0 : laterPreds->second.size());
                assignment->preds.reserve(most);
                assignment->positions.reserve(most);
            };
            // The pair's choice is built in place at the end of the list;
            // a pair that makes none takes it off again.
            AndChoice& pairChoice = andAssignment->choices.emplace_back();
            // Sized before the two references are taken, since a later growth of the list would
            // invalidate them.
            pairChoice.assignments.resize(2);
            IndexAssignment& first = pairChoice.assignments[0];
            IndexAssignment& second = pairChoice.assignments[1];
            first.index = fillFirst->first;
            reserveFor(&first, fillFirst, compoundFirst);
            second.index = fillSecond->first;
            reserveFor(&second, fillSecond, compoundSecond);
            used.clear();
            used.reserve(first.preds.capacity() + second.preds.capacity());
            for (MatchExpression* pred : fillFirst->second) {
                first.preds.push_back(pred);
                first.positions.push_back(0);
                if (!isUsed(used, pred)) {
                    used.push_back(pred);
                }
            }
            // The leading predicates of both indexes are placed before any predicate on a later
            // key field. With {b: 1} and {a: 1, b: 1} and predicates on a and b, the predicate on
            // b goes to {b: 1} at position 0, and {a: 1, b: 1} gets a alone, because b is already
            // used when its compound fields are looked at.
            for (MatchExpression* pred : fillSecond->second) {
                if (!isUsed(used, pred)) {
                    used.push_back(pred);
                    second.preds.push_back(pred);
                    second.positions.push_back(0);
                }
            }
            // Happens when the first index has taken every predicate that could lead the second.
            // For {a: 1, b: 1} and {a: 1, c: 1} with one predicate on a, nothing is left to lead
            // the second scan, so the pair is dropped, whatever predicates exist on b or c. first,
            // second and pairChoice dangle after the pop, hence the immediate continue.
            if (second.preds.empty()) {
                andAssignment->choices.pop_back();
                continue;
            }
            if (!isMultikey(first.index) && compoundFirst != later.end()) {
                fillUnused(compoundFirst->second);
                if (!unused.empty()) {
                    assignCompoundPositions(unused, first.index, &first);
                }
            }
            // Marks the compound predicates the first index just gained, so that the second cannot
            // take them too. With {a: 1, c: 1} and {b: 1, c: 1} and predicates on a, b and c, only
            // the index filled first gets c.
            for (MatchExpression* pred : first.preds) {
                if (!isUsed(used, pred)) {
                    used.push_back(pred);
                }
            }
            if (!isMultikey(second.index) && compoundSecond != later.end()) {
                fillUnused(compoundSecond->second);
                if (!unused.empty()) {
                    assignCompoundPositions(unused, second.index, &second);
                }
            }
        }
    }
    for (std::size_t i = 0; i < subnodes.size(); ++i) {
        for (std::size_t j = i + 1; j < subnodes.size(); ++j) {
            AndChoice& choice = andAssignment->choices.emplace_back();
            choice.subnodes.push_back(subnodes[i]);
            choice.subnodes.push_back(subnodes[j]);
        }
    }
}

// Predicates directly under the AND get no memo entry of their own; they are grouped by index in
// leading and later, and the choices refer to them. Other children go through buildMemo and become
// subnodes. A child that no index serves does not fail the AND, as one usable source is enough.
bool PlanEnumerator::buildAndMemo(MatchExpression* node) {
    IndexToPredMap leading;
    IndexToPredMap later;
    std::vector<MemoId> subnodes;
    std::set<std::size_t> mandatory;

    for (std::size_t i = 0; i < node->numChildren(); ++i) {
        MatchExpression* child = node->getChild(i);
        if (usesIndexOnOwnField(child)) {
            RelevantTag* rt = relevantTagOf(child);
            if (rt == nullptr) {
                continue;
            }
            for (std::size_t index : rt->first) {
                leading[index].push_back(child);
            }
            for (std::size_t index : rt->notFirst) {
                later[index].push_back(child);
            }
            if (isMandatoryPredicate(child)) {
                // Both lists go in, so the set also names indexes that the near or text predicate
                // can use only on a later key field. Such an index still needs some sibling
                // predicate to lead it, which is checked below.
                mandatory.insert(rt->first.begin(), rt->first.end());
                mandatory.insert(rt->notFirst.begin(), rt->notFirst.end());
            }
        } else if (buildMemo(child)) {
            auto found = _nodeToId.find(child);
            verify(_nodeToId.end() != found);
            subnodes.push_back(found->second);
        }
    }

    // Predicates on later key fields alone do not help: without one on the leading field there is
    // no scan to attach them to.
    if (leading.empty() && subnodes.empty()) {
        return false;
    }
    // A near or text predicate must be answered by its index; when that
    // index cannot lead a scan, the AND has no plan.
    if (!mandatory.empty() && leading.find(*mandatory.begin()) == leading.end()) {
        return false;
    }

    // Only the indexes with predicates on later key fields get compound
    // positions.
    for (const auto& indexPreds : later) {
        // Must come before the assignments are made: assignCompoundPositions is const and verifies
        // that the names have been read.
        readKeyFields(indexPreds.first);
    }

    MemoEntry* entry = memoEntry(newMemoEntry(node));
    entry->andAssignment = std::make_unique<AndAssignment>();
    AndAssignment* andAssignment = entry->andAssignment.get();

    // The AND gets this one choice, on the lowest-numbered index of the set; intersections,
    // subnodes and other indexes are not offered.
    if (!mandatory.empty()) {
        AndChoice& choice = andAssignment->choices.emplace_back();
        choice.assignments.push_back(singleIndexAssignment(*mandatory.begin(), leading, later));
        return true;
    }

    // Choices are enumerated in the order they are added and the caps keep the earliest, so moving
    // these three blocks changes which plans come out. With intersection on, three plain indexes
    // led by different predicates and one subnode give 3 index-subnode choices and 3 index pairs,
    // then the subnode alone, then 3 single indexes: 10 in all.
    if (_intersect) {
        addIntersectionChoices(leading, later, subnodes, andAssignment);
    }
    for (MemoId subnode : subnodes) {
        AndChoice& choice = andAssignment->choices.emplace_back();
        choice.subnodes.push_back(subnode);
    }
    for (const auto& indexPreds : leading) {
        AndChoice& choice = andAssignment->choices.emplace_back();
        choice.assignments.push_back(singleIndexAssignment(indexPreds.first, leading, later));
    }
    return true;
}

// Applies the current state of the entry and of the entries it selects, changing no counters. An
// OR tags through all its children, an array operator through the one its counter points at, and
// an AND through the subnodes and assignments of its current choice.
void PlanEnumerator::tagFromMemo(MemoId id) {
    if (verboseQueryLogging()) {
        log() << "Tagging memoID " << id << '\n';
    }
    MemoEntry* assign = memoEntry(id);
    if (assign->pred) {
        PredicateAssignment* pa = assign->pred.get();
        std::size_t preorder = 0;
        MatchExpression* expr = copyOf(pa->expr, &preorder);
        verify(NULL == expr->getTag());
        verify(pa->indexToAssign < pa->first.size());
        expr->setTag(new IndexTag(pa->first[pa->indexToAssign]));
        _taggedNodes.push_back(TaggedNode{preorder, expr});
    } else if (assign->orAssignment) {
        for (MemoId subnode : assign->orAssignment->subnodes) {
            tagFromMemo(subnode);
        }
    } else if (assign->arrayAssignment) {
        ArrayAssignment* aa = assign->arrayAssignment.get();
        tagFromMemo(aa->subnodes[aa->counter]);
    } else if (assign->andAssignment) {
        AndAssignment* aa = assign->andAssignment.get();
        verify(aa->counter < aa->choices.size());
        const AndChoice& choice = aa->choices[aa->counter];
        for (MemoId subnode : choice.subnodes) {
            tagFromMemo(subnode);
        }
        for (const IndexAssignment& assignment : choice.assignments) {
            for (std::size_t i = 0; i < assignment.preds.size(); ++i) {
                std::size_t preorder = 0;
                MatchExpression* pred = copyOf(assignment.preds[i], &preorder);
                // A node of the copy is tagged at most once in a state; a choice that placed one
                // predicate twice would stop here.
                verify(NULL == pred->getTag());
                pred->setTag(new IndexTag(assignment.index, assignment.positions[i]));
                _taggedNodes.push_back(TaggedNode{preorder, pred});
            }
        }
    } else {
        verify(0);
    }
}

// Follows the recorded child positions down from the root of the copy: a path of 1, 1 leads to the
// second child of the second child. This holds only while the copy has the child order of _root,
// so it cannot be used once orderCopy has run.
MatchExpression* PlanEnumerator::copyOf(const MatchExpression* original, std::size_t* preorder) const {
    auto found = _places.find(original);
    verify(found != _places.end() && _copy != nullptr);
    const NodePlace& place = found->second;
    *preorder = place.preorder;
    MatchExpression* node = _copy;
    for (std::size_t at = place.pathBegin; at < place.pathBegin + place.pathLength; ++at) {
        const std::size_t child = _childPositions[at];
        verify(child < node->numChildren());
        node = node->getChild(child);
    }
    return node;
}

// The return value is the carry of the odometer. A predicate with first = [2, 5] moves from 2 to 5
// and returns false, then goes back to 2 and returns true, telling its parent to move something
// else.
bool PlanEnumerator::advanceMemo(MemoId id) {
    MemoEntry* assign = memoEntry(id);
    if (assign->pred) {
        PredicateAssignment* pa = assign->pred.get();
        if (++pa->indexToAssign == pa->first.size()) {
            pa->indexToAssign = 0;
            return true;
        }
        return false;
    }
    if (assign->orAssignment) {
        OrAssignment* oa = assign->orAssignment.get();
        // The states of an OR multiply those of its children; past the cap
        // the OR starts over as if every child had wrapped.
        if (_maxSolutionsPerOr != 0 && ++oa->statesGiven >= _maxSolutionsPerOr) {
            resetMemo(id);
            return true;
        }
        // The first child turns fastest. Children with 2 and 3 states run through (0,0), (1,0),
        // (0,1), (1,1), (0,2), (1,2), and the sixth call wraps both and falls out of the loop.
        for (MemoId subnode : oa->subnodes) {
            if (!advanceMemo(subnode)) {
                return false;
            }
        }
        oa->statesGiven = 0;
        return true;
    }
    if (assign->arrayAssignment) {
        ArrayAssignment* aa = assign->arrayAssignment.get();
        // The current child runs through its states before the counter moves on, so the states add
        // up: children with 2 and 3 states give 5. A child that wrapped is already back in its
        // first state for the next round.
        if (!advanceMemo(aa->subnodes[aa->counter])) {
            return false;
        }
        if (++aa->counter == aa->subnodes.size()) {
            aa->counter = 0;
            return true;
        }
        return false;
    }
    if (assign->andAssignment) {
        AndAssignment* aa = assign->andAssignment.get();
        if (++aa->counter == aa->choices.size()) {
            aa->counter = 0;
            return true;
        }
        return false;
    }
    verify(0);
    return false;
}

void PlanEnumerator::resetMemo(MemoId id) {
    MemoEntry* assign = memoEntry(id);
    if (assign->pred) {
        assign->pred->indexToAssign = 0;
    } else if (assign->orAssignment) {
        assign->orAssignment->statesGiven = 0;
        for (MemoId subnode : assign->orAssignment->subnodes) {
            resetMemo(subnode);
        }
    } else if (assign->arrayAssignment) {
        assign->arrayAssignment->counter = 0;
        for (MemoId subnode : assign->arrayAssignment->subnodes) {
            resetMemo(subnode);
        }
    } else if (assign->andAssignment) {
        assign->andAssignment->counter = 0;
        // Goes through all choices, not just the current one. A subnode that occurs in several is
        // reset more than once, which changes nothing.
        for (const AndChoice& choice : assign->andAssignment->choices) {
            for (MemoId subnode : choice.subnodes) {
                resetMemo(subnode);
            }
        }
    }
}

bool PlanEnumerator::getNext(std::unique_ptr<MatchExpression>* tree) {
    return getNext(tree, {});
}

bool PlanEnumerator::getNext(std::unique_ptr<MatchExpression>* tree,
                             const std::function<void(const MatchExpression&)>& visitTagged) {
    // Also covers a tree for which init could build no memo.
    if (_done) {
        return false;
    }
    const MemoId rootId = _nodeToId[_root];
    std::unique_ptr<MatchExpression> tagged = _root->shallowClone();
    _copy = tagged.get();
    // The old entries point into the previous copy, which now belongs to the caller.
    _taggedNodes.clear();
    tagFromMemo(rootId);
    _copy = nullptr;
    // Must stay before orderCopy: the pre-order numbers in _taggedNodes match the copy only until
    // its children are sorted.
    if (visitTagged) {
        visitTagged(*tagged);
    }

    _tagOrder.orderCopy(tagged.get());
    *tree = std::move(tagged);

    const bool verbose = verboseQueryLogging();
    if (verbose) {
        log() << "Enumerator: memo right before moving:\n";
        logMemo();
    }
    // Advancing after tagging means the memo's initial state is the first tree handed out. A wrap
    // of the root's entry says that all its states have been used, yet the tree just made is still
    // returned.
    _done = advanceMemo(rootId);
    // With a cap of 64, the 64th call still returns a tree and sets _done; the 65th returns false.
    if (_maxSolutionsPerQuery != 0 && ++_treesGiven >= _maxSolutionsPerQuery) {
        _done = true;
    }
    if (verbose) {
        log() << "Enumerator: memo right after moving:\n";
        logMemo();
    }
    return true;
}

std::string PlanEnumerator::memoText(MemoId id) {
    MemoEntry* entry = memoEntry(id);
    StringBuilder text;
    if (entry->pred) {
        const PredicateAssignment& pa = *entry->pred;
        text << "predicate, first indices: [";
        for (std::size_t i = 0; i < pa.first.size(); ++i) {
            if (i > 0) {
                text << ", ";
            }
            text << pa.first[i];
        }
        text << "], pred: " << pa.expr->toString() << " indexToAssign: " << pa.indexToAssign;
    } else if (entry->andAssignment) {
        const AndAssignment& aa = *entry->andAssignment;
        text << "AND enumstate counter " << aa.counter;
        for (std::size_t i = 0; i < aa.choices.size(); ++i) {
            const AndChoice& choice = aa.choices[i];
            text << "\nchoice " << i << ":\n";
            text << "\tsubnodes: ";
            for (MemoId subnode : choice.subnodes) {
                text << subnode << " ";
            }
            text << "\n";
            for (const IndexAssignment& assignment : choice.assignments) {
                text << "\tidx[" << assignment.index << "]\n";
                for (std::size_t j = 0; j < assignment.preds.size(); ++j) {
                    text << "\t\tpos " << assignment.positions[j] << " pred "
                         << assignment.preds[j]->toString() << "\n";
                }
            }
        }
    } else if (entry->arrayAssignment) {
        const ArrayAssignment& aa = *entry->arrayAssignment;
        text << "ARRAY SUBNODES enumstate " << aa.counter << "/ ONE OF: [";
        for (MemoId subnode : aa.subnodes) {
            text << " " << subnode;
        }
        text << "]";
    } else {
        // The other three kinds have been ruled out, so the entry must be an OR.
        verify(NULL != entry->orAssignment);
        text << "ALL OF: [";
        for (MemoId subnode : entry->orAssignment->subnodes) {
            text << " " << subnode;
        }
        text << "]";
    }
    return text.str();
}

// Prints entries in id order, children before parents, including those left behind by branches
// that were given up.
void PlanEnumerator::logMemo() {
    for (MemoId id = 0; id < _memo.size(); ++id) {
        if (verboseQueryLogging()) {
            log() << "[Node #" << id << "]: " << memoText(id) << '\n';
        }
    }
}

}  // namespace telvo
