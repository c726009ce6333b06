// The planner's output over generated queries and index sets held against
// outputs recorded from the planner before its enumeration and cache-data
// paths were made faster: for each case, the text of every solution in
// order and of its cache data. A change to what the planner proposes shows
// here as a changed digest, with the query, the indexes and the new output
// printed, ready to become a row of query_planner_test's tables.
//
// TELVO_RECORD_PLANNER_DIGESTS=1 prints the table of digests instead of
// checking it, for a deliberate change of the planner's output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/db/query/canonical_query.h"
#include "telvo/db/query/plan_cache.h"
#include "telvo/db/query/plan_ranking_decision.h"
#include "telvo/db/query/planner_ixselect.h"
#include "telvo/db/query/query_planner.h"
#include "telvo/db/query/query_solution.h"

namespace telvo {
namespace {
namespace planner_differential {

constexpr const char* kFields[] = {"a", "b", "c", "d", "e"};
constexpr int kCases = 300;

class CaseGenerator {
public:
    // Each index set has from minIndexes to minIndexes + indexSpan - 1
    // indexes.
    CaseGenerator(std::uint64_t seed, int minIndexes, int indexSpan)
        : _random(seed), _minIndexes(minIndexes), _indexSpan(indexSpan) {}

    int below(int n) {
        return static_cast<int>(_random() % static_cast<std::uint64_t>(n));
    }

    const char* field() {
        return kFields[below(5)];
    }

    // One predicate over one field, as the text of a query document's
    // member: equality, a range, $in, $exists or $ne.
    std::string predicate() {
        const std::string name = field();
        const std::string value = std::to_string(below(5));
        switch (below(8)) {
            case 0:
            case 1:
            case 2:
                return name + ": " + value;
            case 3:
                return name + ": {$gt: " + value + "}";
            case 4:
                return name + ": {$lte: " + value + ", $gte: " + std::to_string(below(5) - 3) + "}";
            case 5:
                return name + ": {$in: [" + value + ", " + std::to_string(below(5) + 5) + "]}";
            case 6:
                return name + ": {$exists: " + (below(2) ? "true" : "false") + "}";
            default:
                return name + ": {$ne: " + value + "}";
        }
    }

    // Up to eight members; some are an $or of two or three clauses or an
    // $and that names one field twice.
    std::string query() {
        const int members = 1 + below(8);
        std::string text = "{";
        bool hasOr = false;
        bool hasAnd = false;
        for (int i = 0; i < members; ++i) {
            text += i ? ", " : "";
            const int kind = below(10);
            if (kind == 0 && !hasOr) {
                hasOr = true;
                text += "$or: [";
                const int clauses = 2 + below(2);
                for (int c = 0; c < clauses; ++c) {
                    // One draw per statement: the order in which the
                    // operands of one expression are evaluated is the
                    // compiler's choice.
                    const std::string first = predicate();
                    const std::string second = below(3) == 0 ? ", " + predicate() : "";
                    text += std::string(c ? ", " : "") + "{" + first + second + "}";
                }
                text += "]";
            } else if (kind == 1 && !hasAnd) {
                hasAnd = true;
                const std::string name = field();
                const std::string equal = std::to_string(below(5));
                const std::string above = std::to_string(below(5));
                const std::string other = predicate();
                text += "$and: [{" + name + ": " + equal + "}, {" + name + ": {$gt: " + above + "}}, {" + other + "}]";
            } else {
                text += predicate();
            }
        }
        return text + "}";
    }

    // Indexes of one to three fields, some multikey or sparse.
    QueryPlannerParams params(std::string* description) {
        QueryPlannerParams params;
        params.options = QueryPlannerParams::INCLUDE_COLLSCAN | QueryPlannerParams::KEEP_MUTATIONS;
        if (below(4) != 0)
            params.options |= QueryPlannerParams::INDEX_INTERSECTION;
        const int indexCount = _minIndexes + below(_indexSpan);
        for (int i = 0; i < indexCount; ++i) {
            std::string keyPattern = "{";
            const int keyFields = 1 + below(3);
            std::vector<std::string> used;
            for (int k = 0; k < keyFields; ++k) {
                const std::string name = field();
                bool repeated = false;
                for (const std::string& earlier : used)
                    repeated = repeated || earlier == name;
                if (repeated)
                    continue;
                used.push_back(name);
                keyPattern += std::string(k ? ", " : "") + name + ": " + (below(4) == 0 ? "-1" : "1");
            }
            keyPattern += "}";
            const bool multikey = below(5) == 0;
            const bool sparse = below(6) == 0;
            params.indices.emplace_back(fromjson(keyPattern), multikey, sparse, "i" + std::to_string(i), BSONObj());
            *description += keyPattern + (multikey ? " multikey" : "") + (sparse ? " sparse" : "") + "; ";
        }
        return params;
    }

    std::string sort() {
        switch (below(6)) {
            case 0:
                return std::string("{") + field() + ": 1}";
            case 1:
                return std::string("{") + field() + ": -1}";
            default:
                return "";
        }
    }

private:
    std::mt19937_64 _random;
    const int _minIndexes;
    const int _indexSpan;
};

// Every solution's text and its cache data's, in order.
std::string plannerOutput(const CanonicalQuery& query, const QueryPlannerParams& params,
                          std::size_t* solutionCount) {
    std::vector<std::unique_ptr<QuerySolution>> solutions;
    const Status status = QueryPlanner::plan(query, params, &solutions);
    *solutionCount = solutions.size();
    std::string out = status.toString() + "\n";
    for (const std::unique_ptr<QuerySolution>& solution : solutions) {
        out += solution->toString() + "\n";
        if (!solution->cacheData) {
            out += "no cache data\n";
            continue;
        }
        const std::string cacheText = solution->cacheData->toString();
        // The copy the plan cache keeps describes the same tree.
        EXPECT_EQ(cacheText, solution->cacheData->clone()->toString());
        out += cacheText + "\n";
    }
    return out;
}

// FNV-1a, the same on every platform.
std::uint64_t digest(const std::string& text) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (const unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    return hash;
}

// Recorded from the planner before the change, one digest per case of seed
// 20261217 with one to eight indexes.
constexpr std::uint64_t kRecordedDigests[kCases] = {
#include "telvo/db/query/query_planner_differential_digests.inc"
};

// Recorded likewise for seed 20261218 with nine to twenty-four indexes:
// ANDs with many intersection choices and lists of many relevant indexes.
constexpr int kManyIndexCases = 60;
constexpr std::uint64_t kManyIndexRecordedDigests[kManyIndexCases] = {
#include "telvo/db/query/query_planner_differential_many_indexes_digests.inc"
};

// Plans every case of the generator's sequence and compares its digest
// with the recorded one; TELVO_RECORD_PLANNER_DIGESTS prints the table
// instead.
void checkAgainstRecordedDigests(CaseGenerator* generator, const std::uint64_t* recorded, int cases) {
    const bool record = std::getenv("TELVO_RECORD_PLANNER_DIGESTS") != nullptr;
    std::string table;
    // Cases with a choice between indexes or of an intersection: the
    // enumeration's and the cache data's own paths.
    int casesWithChoices = 0;
    for (int i = 0; i < cases; ++i) {
        const std::string filter = generator->query();
        const std::string sort = generator->sort();
        std::string indexes;
        const QueryPlannerParams params = generator->params(&indexes);
        std::unique_ptr<CanonicalQuery> query;
        const Status parsed = CanonicalQuery::canonicalize("test.differential", fromjson(filter),
                                                           sort.empty() ? BSONObj() : fromjson(sort), BSONObj(),
                                                           &query);
        ASSERT_TRUE(parsed.isOK()) << filter << ": " << parsed.toString();
        std::size_t solutionCount = 0;
        const std::string output = plannerOutput(*query, params, &solutionCount);
        // Planning twice gives the same answer: the first call leaves no tags.
        std::size_t againCount = 0;
        ASSERT_EQ(output, plannerOutput(*query, params, &againCount)) << filter;
        if (solutionCount >= 3)
            ++casesWithChoices;
        const std::uint64_t got = digest(output);
        if (record) {
            table += "    " + std::to_string(got) + "ULL,\n";
            continue;
        }
        EXPECT_EQ(recorded[i], got) << "case " << i << "\nquery " << filter << " sort " << sort << "\nindexes "
                                    << indexes << "\noutput:\n"
                                    << output;
    }
    if (record)
        std::printf("%s", table.c_str());
    std::printf("cases with three solutions or more: %d of %d\n", casesWithChoices, cases);
    EXPECT_GE(casesWithChoices, cases / 4);
}

TEST(QueryPlannerDifferentialTest, SolutionsAndCacheDataMatchTheRecordedOutputs) {
    CaseGenerator generator(20261217, 1, 8);
    checkAgainstRecordedDigests(&generator, kRecordedDigests, kCases);
}

TEST(QueryPlannerDifferentialTest, SolutionsOverManyIndexesMatchTheRecordedOutputs) {
    CaseGenerator generator(20261218, 9, 16);
    checkAgainstRecordedDigests(&generator, kManyIndexRecordedDigests, kManyIndexCases);
}

// What the plan cache makes of one ranking, as text: the entry with each
// solution's cache data and the backup, then the plans the planner rebuilds
// from the cached data.
std::string cachedOutput(PlanCache* cache, const CanonicalQuery& query, const QueryPlannerParams& params) {
    std::unique_ptr<PlanCacheEntry> entry;
    const Status found = cache->getEntry(query, &entry);
    std::string out = found.toString() + "\n";
    if (!found.isOK())
        return out;
    out += entry->toString() + " backup " +
        (entry->backupSolution ? std::to_string(*entry->backupSolution) : std::string("none")) + "\n";
    for (const auto& data : entry->plannerData)
        out += data->toString() + " filtered " + (data->indexFilterApplied ? "yes" : "no") + "\n";
    std::unique_ptr<CachedSolution> cached;
    out += cache->get(query, &cached).toString() + "\n";
    std::unique_ptr<QuerySolution> winner;
    std::unique_ptr<QuerySolution> backup;
    out += QueryPlanner::planFromCache(query, params, *cached, &winner, &backup).toString() + "\n";
    out += (winner ? winner->toString() : std::string("no winner")) + "\n";
    out += (backup ? backup->toString() : std::string("no backup")) + "\n";
    return out;
}

// A ranking of count solutions in the order planned.
std::unique_ptr<PlanRankingDecision> rankedInOrder(std::size_t count) {
    auto why = std::make_unique<PlanRankingDecision>();
    for (std::size_t i = 0; i < count; ++i) {
        why->stats.push_back(std::make_unique<PlanStageStats>(CommonStats(), STAGE_COLLSCAN));
        why->scores.push_back(2.0 - 0.01 * static_cast<double>(i));
        why->candidateOrder.push_back(i);
    }
    return why;
}

// One case of the generator's sequence: its filter, sort and index set,
// and the query canonicalized from them.
struct GeneratedCase {
    std::string filter;
    std::string sort;
    std::string indexes;
    QueryPlannerParams params;
    std::unique_ptr<CanonicalQuery> query;
};

void generateCase(CaseGenerator* generator, GeneratedCase* out) {
    out->filter = generator->query();
    out->sort = generator->sort();
    out->params = generator->params(&out->indexes);
    ASSERT_TRUE(CanonicalQuery::canonicalize("test.differential", fromjson(out->filter),
                                             out->sort.empty() ? BSONObj() : fromjson(out->sort), BSONObj(),
                                             &out->query)
                    .isOK())
        << out->filter;
}

// The race hands the cache data of the solutions it is about to destroy to
// the plan cache instead of having them copied: over generated queries and
// index sets, the entry made of handed-over data, and the plans rebuilt from
// it, equal those made of copies. The first solution's data is copied on
// both roads, as the race copies the winner's.
TEST(QueryPlannerDifferentialTest, HandedOverCacheDataMakesTheEntryThatCopiesMake) {
    CaseGenerator generator(20261221, 1, 8);
    int compared = 0;
    for (int i = 0; i < kCases; ++i) {
        GeneratedCase generated;
        ASSERT_NO_FATAL_FAILURE(generateCase(&generator, &generated));
        const std::string& filter = generated.filter;
        const std::string& sort = generated.sort;
        const std::string& indexes = generated.indexes;
        const QueryPlannerParams& params = generated.params;
        const std::unique_ptr<CanonicalQuery>& query = generated.query;
        if (!PlanCache::shouldCacheQuery(*query))
            continue;
        std::vector<std::unique_ptr<QuerySolution>> copied;
        std::vector<std::unique_ptr<QuerySolution>> handedOver;
        ASSERT_TRUE(QueryPlanner::plan(*query, params, &copied).isOK()) << filter;
        ASSERT_TRUE(QueryPlanner::plan(*query, params, &handedOver).isOK()) << filter;
        ASSERT_EQ(copied.size(), handedOver.size()) << filter;
        bool allCacheable = !copied.empty();
        std::vector<QuerySolution*> copiedList;
        std::vector<QuerySolution*> handedOverList;
        for (std::size_t k = 0; k < copied.size(); ++k) {
            allCacheable = allCacheable && copied[k]->cacheData && handedOver[k]->cacheData;
            copiedList.push_back(copied[k].get());
            handedOverList.push_back(handedOver[k].get());
        }
        if (!allCacheable)
            continue;

        PlanCache copies("test.differential");
        ASSERT_TRUE(copies.add(*query, copiedList, rankedInOrder(copied.size())).isOK()) << filter;
        std::vector<std::unique_ptr<SolutionCacheData>> plannerData;
        for (std::size_t k = 0; k < handedOver.size(); ++k)
            plannerData.push_back(k == 0 ? handedOver[k]->cacheData->clone() : std::move(handedOver[k]->cacheData));
        PlanCache handed("test.differential");
        ASSERT_TRUE(
            handed.add(*query, handedOverList, std::move(plannerData), rankedInOrder(handedOver.size())).isOK())
            << filter;
        // The solutions are gone before the entry is read, as the race's
        // losers are.
        handedOver.clear();
        handedOverList.clear();

        EXPECT_EQ(cachedOutput(&copies, *query, params), cachedOutput(&handed, *query, params))
            << "case " << i << "\nquery " << filter << " sort " << sort << "\nindexes " << indexes;
        if (copied.size() >= 3)
            ++compared;
    }
    std::printf("cached rankings of three solutions or more: %d of %d\n", compared, kCases);
    EXPECT_GE(compared, kCases / 5);
}

// Every list of the tree in the order CanonicalQuery::sortTree gives, no
// two children tied: the cache data then lists the nodes in the tree's own
// order.
bool inStrictCanonicalOrder(const MatchExpression* node) {
    for (std::size_t i = 0; i < node->numChildren(); ++i) {
        if (i > 0 && const_cast<MatchExpression*>(node)->getChildVector() &&
            !CanonicalQuery::matchExpressionLessThan(node->getChild(i - 1), node->getChild(i)))
            return false;
        if (!inStrictCanonicalOrder(node->getChild(i)))
            return false;
    }
    return true;
}

constexpr std::size_t kNoNumber = static_cast<std::size_t>(-1);

// The number among the relevant indexes of the cache node's index, by its
// name; kNoNumber for none.
std::size_t relevantNumber(const PlanCacheIndexTree& node, const std::vector<IndexEntry>& relevant) {
    if (!node.entry)
        return kNoNumber;
    for (std::size_t i = 0; i < relevant.size(); ++i) {
        if (relevant[i].name == node.entry->name)
            return i;
    }
    ADD_FAILURE() << "cache data names index " << node.entry->name << ", not a relevant one";
    return kNoNumber;
}

// Walks the query's tree and its cache data together: a node that neither
// uses an index on its own field nor lies under one that does carries the
// least index among its children's, at position 0, or none when they have
// none. The node's own number, for its parent.
std::size_t checkInnerNodes(const MatchExpression* expr, const PlanCacheIndexTree& node, bool underOwnField,
                            const std::vector<IndexEntry>& relevant, const std::string& context) {
    underOwnField = underOwnField || usesIndexOnOwnField(expr);
    const std::size_t own = relevantNumber(node, relevant);
    if (expr->numChildren() != node.children.size()) {
        ADD_FAILURE() << "cache data of another shape\n" << context;
        return own;
    }
    std::size_t least = kNoNumber;
    for (std::size_t i = 0; i < node.children.size(); ++i)
        least = std::min(least, checkInnerNodes(expr->getChild(i), *node.children[i], underOwnField, relevant, context));
    if (!underOwnField && !node.children.empty()) {
        EXPECT_EQ(least, own) << context;
        if (own != kNoNumber) {
            EXPECT_EQ(0u, node.indexPosition) << context;
        }
    }
    return own;
}

// The inner nodes of each solution's cache data, read off the enumerator's
// copies as it tags them, carry what tagging the inner nodes of a tagged
// tree gives them (the least index among their children's), over
// generated queries and index sets: the text of the cache data shows only
// the leaves' indexes, while a plan rebuilt from the cache puts children in
// order by their inner tags.
TEST(QueryPlannerDifferentialTest, CacheDataInnerNodesTakeTheLeastIndexOfTheirChildren) {
    CaseGenerator generator(20261230, 1, 8);
    int checked = 0;
    for (int i = 0; i < kCases; ++i) {
        GeneratedCase generated;
        ASSERT_NO_FATAL_FAILURE(generateCase(&generator, &generated));
        const CanonicalQuery& query = *generated.query;
        if (!inStrictCanonicalOrder(query.root()))
            continue;
        std::unordered_set<std::string> fields;
        PlannerIXSelect::getFields(query.root(), "", &fields);
        std::vector<IndexEntry> relevant;
        PlannerIXSelect::findRelevantIndices(fields, generated.params.indices, &relevant);
        std::vector<std::unique_ptr<QuerySolution>> solutions;
        ASSERT_TRUE(QueryPlanner::plan(query, generated.params, &solutions).isOK()) << generated.filter;
        for (std::size_t k = 0; k < solutions.size(); ++k) {
            const SolutionCacheData* data = solutions[k]->cacheData.get();
            if (!data || data->solutionType != SolutionCacheData::TAGGED_TREE_SOLUTION)
                continue;
            const std::unique_ptr<SolutionCacheData> copy = data->clone();
            checkInnerNodes(query.root(), *copy->tree, false, relevant,
                            "case " + std::to_string(i) + " solution " + std::to_string(k) + "\nquery " +
                                generated.filter + "\nindexes " + generated.indexes);
            ++checked;
        }
    }
    std::printf("cache data checked: %d\n", checked);
    EXPECT_GE(checked, kCases);
}

// The solution's text without the planner's relevance tags, which the
// planned solution's filter still shows and a rebuilt one never has.
std::string withoutRelevanceTags(std::string text) {
    for (std::size_t at = text.find(" First:"); at != std::string::npos; at = text.find(" First:", at))
        text.erase(at, text.find('\n', at) - at);
    return text;
}

// The sorts a solution claims to provide.
std::string sortText(const QuerySolution& solution) {
    std::string text;
    for (const BSONObj& sort : solution.root->getSort())
        text += sort.toString() + "; ";
    return text;
}

// Whether two of the indexes have key patterns that compare equal, which
// the catalog refuses: the plan cache names an index by its key pattern.
bool hasEqualKeyPatterns(const std::vector<IndexEntry>& indexes) {
    for (std::size_t i = 0; i < indexes.size(); ++i) {
        for (std::size_t j = i + 1; j < indexes.size(); ++j) {
            if (indexes[i].keyPattern.woCompare(indexes[j].keyPattern, BSONObj(), true) == 0)
                return true;
        }
    }
    return false;
}

// A plan rebuilt from one solution's own cache data, as a cached plan is,
// is that solution, with the sort it provides, over generated queries and
// index sets of distinct key patterns: planning numbers the indexes by the
// list of relevant ones and the rebuild by all of them, and both lists keep
// the collection's order.
TEST(QueryPlannerDifferentialTest, APlanRebuiltFromItsCacheDataIsTheSolution) {
    int rebuilt = 0;
    for (const std::uint64_t seed : {20261230ULL, 20261217ULL}) {
        CaseGenerator generator(seed, 1, 8);
        for (int i = 0; i < kCases; ++i) {
            GeneratedCase generated;
            ASSERT_NO_FATAL_FAILURE(generateCase(&generator, &generated));
            const std::string& filter = generated.filter;
            const QueryPlannerParams& params = generated.params;
            const CanonicalQuery& query = *generated.query;
            if (!PlanCache::shouldCacheQuery(query) || hasEqualKeyPatterns(params.indices))
                continue;
            std::vector<std::unique_ptr<QuerySolution>> solutions;
            ASSERT_TRUE(QueryPlanner::plan(query, params, &solutions).isOK()) << filter;
            for (std::size_t k = 0; k < solutions.size(); ++k) {
                if (!solutions[k]->cacheData)
                    continue;
                PlanCache cache("test.differential");
                ASSERT_TRUE(cache.add(query, {solutions[k].get()}, rankedInOrder(1)).isOK()) << filter;
                std::unique_ptr<CachedSolution> cached;
                ASSERT_TRUE(cache.get(query, &cached).isOK()) << filter;
                std::unique_ptr<QuerySolution> winner;
                std::unique_ptr<QuerySolution> backup;
                const Status status = QueryPlanner::planFromCache(query, params, *cached, &winner, &backup);
                const std::string context = "seed " + std::to_string(seed) + " case " + std::to_string(i) +
                    " solution " + std::to_string(k) + "\nquery " + filter + " sort " + generated.sort +
                    "\nindexes " + generated.indexes;
                ASSERT_TRUE(status.isOK()) << status.toString() << "\n" << context;
                EXPECT_EQ(withoutRelevanceTags(solutions[k]->toString()), winner->toString()) << context;
                EXPECT_EQ(sortText(*solutions[k]), sortText(*winner)) << context;
                ++rebuilt;
            }
        }
    }
    std::printf("plans rebuilt from their cache data: %d\n", rebuilt);
    EXPECT_GE(rebuilt, 4 * kCases);
}

}  // namespace planner_differential
}  // namespace
}  // namespace telvo
