/*
 * Scores documents for a text search in one blocking pass, then hands the survivors out one per
 * call. The first work finds the collection and its text index, runs one index scan per query term
 * and adds the key weights into _scores through filterAndScore. Locations that were not rejected
 * and pass the matcher become working-set members listed in _results. _curResult splits that list
 * into results handed out and results still pending, and invalidate goes through _scores to find a
 * pending one by its location.
 */
#include "telvo/db/exec/text.h"

#include <vector>

#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/exec/index_scan.h"
#include "telvo/db/fts/fts_index_format.h"
#include "telvo/db/matcher/matchable.h"
#include "telvo/db/matcher/path.h"
#include "telvo/db/operation/client.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"

namespace telvo {

namespace {

// The view of one text-index key that the filter sees while scoring: a path
// that names a key-pattern field is answered from the key; any other path,
// and the whole document, read the record and set the caller's fetched flag.
class TextMatchableDocument : public MatchableDocument {
public:
    TextMatchableDocument(const BSONObj& keyPattern, const BSONObj& key, DiskLoc loc, bool* fetched)
        : _keyData{IndexKeyDatum(keyPattern, key)}, _loc(loc), _fetched(fetched) {}

    BSONObj toBSON() const override {
        *_fetched = true;
        return _loc.obj();
    }

    ElementIterator* allocateIterator(const ElementPath* path) override {
        BSONElement keyElement;
        if (IndexKeyDatum::findField(_keyData, path->fieldRef().dottedField(), &keyElement)) {
            if (keyElement.type() == Array)
                return new SimpleArrayElementIterator(keyElement, true);
            return new SingleElementElementIterator(keyElement);
        }
        *_fetched = true;
        // The iterator is used after this call returns, so the record it walks is held in a
        // member, not in a local.
        _document = _loc.obj();
        return new BSONElementIterator(path, _document);
    }

    void releaseIterator(ElementIterator* iterator) override {
        delete iterator;
    }

private:
    const std::vector<IndexKeyDatum> _keyData;
    const DiskLoc _loc;
    bool* const _fetched;
    // The record, once a path outside the key pattern has read it.
    BSONObj _document;
};

// Null for a missing context, database or collection alike, which fillOutResults turns into
// FAILURE.
Collection* currentCollection(const std::string& ns) {
    Client::Context* context = cc().getContext();
    Database* db = context ? context->db() : nullptr;
    return db ? db->getCollection(ns) : nullptr;
}

// The weight of a text-index key: the element after the prefix values and
// the term; 0 when it is no number.
double keyWeight(const BSONObj& key, std::size_t numExtraBefore) {
    // With no prefix, one element (the term) is skipped and the second is the weight; with two
    // prefix fields, three are skipped and the fourth is read. A key too short for this fails a
    // verify.
    BSONObjIterator it(key);
    for (std::size_t i = 0; i < numExtraBefore + 1; ++i) {
        verify(it.hasMore());
        it.next();
    }
    verify(it.hasMore());
    const BSONElement weight = it.next();
    return weight.isNumber() ? weight.numberDouble() : 0;
}

}  // namespace

TextStage::TextStage(const TextStageParams& params, WorkingSet* ws, const MatchExpression* filter)
    : _params(params), _ftsMatcher(params.query, params.spec), _ws(ws), _filter(filter) {}

TextStage::~TextStage() = default;

bool TextStage::isEOF() {
    return _filledOutResults && _curResult >= _results.size();
}

PlanStage::StageState TextStage::work(WorkingSetID* out) {
    ++_commonStats.works;
    if (isEOF())
        return IS_EOF;

    if (!_filledOutResults) {
        // NEED_TIME from the pass never reaches the caller: the same work goes on to hand out the
        // first result. A failed pass leaves _filledOutResults false and _results empty, so the
        // next work can start over.
        const StageState state = fillOutResults();
        if (state == IS_EOF || state == FAILURE)
            return state;
        verify(state == NEED_TIME);
    }

    *out = _results[_curResult++];
    return ADVANCED;
}

PlanStage::StageState TextStage::fillOutResults() {
    Collection* collection = currentCollection(_params.ns);
    if (!collection) {
        warning() << "TextStage params namespace error";
        return FAILURE;
    }
    std::vector<const IndexDescriptor*> textIndexes;
    collection->getIndexCatalog()->findIndexByType("text", textIndexes);
    if (textIndexes.size() != 1) {
        warning() << "Expected exactly one text index";
        return FAILURE;
    }

    std::vector<std::unique_ptr<IndexScan>> scanners;
    for (const std::string& term : _params.query.getTerms()) {
        IndexScanParams params;
        params.descriptor = textIndexes[0];
        params.bounds.isSimpleRange = true;
        // The scan runs backward, so the range starts at the greatest weight and ends at 0, within
        // one term and one prefix.
        params.bounds.startKey = fts::FTSIndexFormat::getIndexKey(fts::MAX_WEIGHT, term, _params.indexPrefix);
        params.bounds.endKey = fts::FTSIndexFormat::getIndexKey(0, term, _params.indexPrefix);
        params.bounds.endKeyInclusive = true;
        params.direction = -1;
        // A document has one key per term, so one term's range never meets
        // a location twice.
        params.doNotDedup = true;
        // The scan gets no filter; filterAndScore applies it, so that a rejection is remembered
        // across the scans of all terms.
        scanners.push_back(std::make_unique<IndexScan>(params, _ws, nullptr));
    }

    // A pass that failed midway leaves partial sums here, which a second pass would otherwise add
    // to.
    _scores.clear();
    for (const std::unique_ptr<IndexScan>& scanner : scanners) {
        while (true) {
            WorkingSetID id = WorkingSet::INVALID_ID;
            const StageState state = scanner->work(&id);
            if (state == IS_EOF)
                break;
            if (state == NEED_TIME)
                continue;
            if (state == ADVANCED) {
                WorkingSetMember* member = _ws->get(id);
                verify(!member->keyData.empty());
                const DiskLoc loc = member->loc;
                // A location met for the first time is inserted with score 0, which filterAndScore
                // takes as not yet filtered.
                filterAndScore(member->keyData.back().keyData, loc, &_scores[loc].score);
                _ws->free(id);
                continue;
            }
            if (state == FAILURE) {
                warning() << "error from index scan during text stage: invalid FAILURE state";
                return FAILURE;
            }
            // An index scan never asks for a fetch and never dies here.
            verify(false);
        }
    }

    const fts::FTSQuery& query = _params.query;
    const bool checkDocument =
        !query.getNegatedTerms().empty() || !query.getPhrases().empty() || !query.getNegatedPhrases().empty();
    _results.reserve(_scores.size());
    for (auto& [loc, scored] : _scores) {
        const double score = scored.score;
        if (score < 0)
            continue;
        const BSONObj document = loc.obj();
        // Weights show neither negated terms nor word order, so these need the document itself.
        if (checkDocument && (_ftsMatcher.hasNegativeTerm(document) || !_ftsMatcher.phrasesMatch(document)))
            continue;
        const WorkingSetID id = _ws->allocate();
        WorkingSetMember* member = _ws->get(id);
        member->loc = loc;
        member->obj = document;
        member->state = WorkingSetMember::LOC_AND_UNOWNED_OBJ;
        member->addComputed(std::make_unique<TextScoreComputedData>(score));
        // Taken before the push, the size is the position the new id is about to get.
        scored.result = _results.size();
        _results.push_back(id);
    }

    // Set even when nothing was found, so that later works end at once instead of scanning again.
    _filledOutResults = true;
    return _results.empty() ? IS_EOF : NEED_TIME;
}

// The running score doubles as state: 0 means no weight added yet, above 0 accepted, -1 rejected.
// Keys of weight 10 and 3 for one document run the filter on the first only and end at 13; if the
// filter rejects the first, the second returns early and the score stays -1. Keys of rejected
// documents still count as examined.
void TextStage::filterAndScore(const BSONObj& key, const DiskLoc& loc, double* documentAggregateScore) {
    invariant(documentAggregateScore);
    ++_specificStats.keysExamined;
    const double weight = keyWeight(key, _params.spec.numExtraBefore());
    if (*documentAggregateScore < 0)
        return;
    if (*documentAggregateScore == 0) {
        if (_filter) {
            bool fetched = false;
            TextMatchableDocument document(_params.index->keyPattern(), key, loc, &fetched);
            if (!_filter->matches(&document)) {
                if (fetched)
                    ++_specificStats.fetches;
                *documentAggregateScore = -1;
                return;
            }
        } else {
            ++_specificStats.fetches;
        }
    }
    *documentAggregateScore += weight;
}

void TextStage::prepareToYield() {
    ++_commonStats.yields;
}

void TextStage::recoverFromYield() {
    ++_commonStats.unyields;
}

void TextStage::invalidate(const DiskLoc& dl, InvalidationType) {
    ++_commonStats.invalidates;
    // A result already handed out is the caller's.
    const auto it = _scores.find(dl);
    // kNoResult is the largest size_t, so the comparison with _curResult would not catch it and it
    // needs its own test. With _curResult at 1, position 0 is already handed out and position 1 is
    // still pending.
    if (it == _scores.end() || it->second.result == ScoredLocation::kNoResult || it->second.result < _curResult)
        return;
    WorkingSetMember* member = _ws->get(_results[it->second.result]);
    verify(member->loc == dl);
    verify(member->state == WorkingSetMember::LOC_AND_UNOWNED_OBJ);
    // The member's object still points into the record, so the copy has to be made while the
    // record is intact, before the location is dropped.
    member->obj = member->obj.getOwned();
    member->loc = DiskLoc();
    member->state = WorkingSetMember::OWNED_OBJ;
    // The member no longer has a location, so a second invalidation of dl must not reach it: the
    // location check above would fail.
    it->second.result = ScoredLocation::kNoResult;
}

std::unique_ptr<PlanStageStats> TextStage::getStats() {
    _commonStats.isEOF = isEOF();
    auto stats = std::make_unique<PlanStageStats>(_commonStats, STAGE_TEXT);
    stats->specific = _specificStats.clone();
    return stats;
}

}  // namespace telvo
