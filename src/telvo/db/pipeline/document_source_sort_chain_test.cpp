// Chains of a match, a group, a sort and runs of skips and limits over a
// BSON-array source give what a direct computation over the same generated
// input gives: as written, and rewritten as the pipeline's optimizer does
// (each limit moved before the skip it follows, raised by its count, then
// every stage offered to the last kept one), in memory and under budgets
// small enough to spill. Counts near the largest 64-bit value are among the
// generated ones, so that a sum that wrapped around would show.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <random>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/pipeline/document_source_bson_array.h"
#include "telvo/db/pipeline/document_source_group.h"
#include "telvo/db/pipeline/document_source_limit.h"
#include "telvo/db/pipeline/document_source_match.h"
#include "telvo/db/pipeline/document_source_skip.h"
#include "telvo/db/pipeline/document_source_sort.h"
#include "telvo/db/pipeline/document_source_test_support.h"
#include "telvo/unittest/temp_dir.h"

namespace telvo {
namespace document_source_sort_chain_test {

constexpr long long kLargestCount = std::numeric_limits<long long>::max();

struct ChainRow {
    int id;
    int a;
    int b;
};

// A count of a skip or a limit: mostly small, sometimes near the largest.
long long generatedCount(std::mt19937& random, long long smallest) {
    const int kind = std::uniform_int_distribution<int>(0, 5)(random);
    if (kind == 0)
        return kLargestCount - std::uniform_int_distribution<int>(0, 3)(random);
    return std::uniform_int_distribution<long long>(smallest, 12)(random);
}

struct ChainRequest {
    int matchAbove = -1;  // -1: no match
    bool group = false;
    // Skips (true) and limits (false) after the sort, with their counts.
    std::vector<std::pair<bool, long long>> tail;
};

// The documents the request yields, computed directly.
std::vector<std::string> directResult(const std::vector<ChainRow>& rows, const ChainRequest& request) {
    std::vector<BSONObj> current;
    if (request.group) {
        std::map<int, std::pair<int, int>> groups;  // a -> (count, sum of b)
        for (const ChainRow& row : rows) {
            if (row.a > request.matchAbove) {
                ++groups[row.a].first;
                groups[row.a].second += row.b;
            }
        }
        for (const auto& [a, totals] : groups)
            current.push_back(BSONObjBuilder().append("_id", a).append("n", totals.first).append("s", totals.second).obj());
        // {n: -1, _id: 1}
        std::stable_sort(current.begin(), current.end(), [](const BSONObj& l, const BSONObj& r) {
            return l.getField("n").numberInt() > r.getField("n").numberInt();
        });
    } else {
        std::vector<ChainRow> kept;
        for (const ChainRow& row : rows) {
            if (row.a > request.matchAbove)
                kept.push_back(row);
        }
        // {b: 1, _id: 1}
        std::sort(kept.begin(), kept.end(),
                  [](const ChainRow& l, const ChainRow& r) { return l.b != r.b ? l.b < r.b : l.id < r.id; });
        for (const ChainRow& row : kept)
            current.push_back(BSONObjBuilder().append("_id", row.id).append("a", row.a).append("b", row.b).obj());
    }
    for (const auto& [isSkip, count] : request.tail) {
        const std::size_t n = static_cast<std::size_t>(std::min<long long>(count, static_cast<long long>(current.size())));
        if (isSkip)
            current.erase(current.begin(), current.begin() + static_cast<std::ptrdiff_t>(n));
        else
            current.resize(n);
    }
    std::vector<std::string> out;
    for (const BSONObj& object : current)
        out.push_back(object.toString());
    return out;
}

class DocumentSourceSortChainTest : public DocumentSourceTestBase {
protected:
    std::vector<DocumentSourceHandle> stages(const ChainRequest& request, bool spilling) {
        std::vector<DocumentSourceHandle> out;
        if (request.matchAbove >= 0)
            out.push_back(DocumentSourceMatch::createFromBson(
                spec("{$match: {a: {$gt: " + std::to_string(request.matchAbove) + "}}}"), context));
        if (request.group) {
            DocumentSourceHandle group = DocumentSourceGroup::createFromBson(
                spec("{$group: {_id: '$a', n: {$sum: 1}, s: {$sum: '$b'}}}"), context);
            if (spilling)
                dynamic_cast<DocumentSourceGroup&>(*group).setMaxMemoryUsageBytes(300);
            out.push_back(group);
        }
        DocumentSourceHandle sort = DocumentSourceSort::createFromBson(
            spec(request.group ? "{$sort: {n: -1, _id: 1}}" : "{$sort: {b: 1, _id: 1}}"), context);
        if (spilling)
            dynamic_cast<DocumentSourceSort&>(*sort).setMaxMemoryUsageBytes(2000);
        out.push_back(sort);
        for (const auto& [isSkip, count] : request.tail) {
            if (isSkip) {
                boost::intrusive_ptr<DocumentSourceSkip> skip = DocumentSourceSkip::create(context);
                skip->setSkipCount(count);
                out.push_back(skip);
            } else {
                out.push_back(DocumentSourceLimit::create(context, count));
            }
        }
        return out;
    }

    // Each limit directly after a skip moves in front of it, raised by its
    // count, until none is left; then each stage is offered to the last kept.
    static std::vector<DocumentSourceHandle> rewritten(std::vector<DocumentSourceHandle> chain) {
        for (std::size_t i = chain.size(); i-- > 1;) {
            auto* limit = dynamic_cast<DocumentSourceLimit*>(chain[i].get());
            auto* skip = dynamic_cast<DocumentSourceSkip*>(chain[i - 1].get());
            if (limit && skip) {
                limit->setLimit(skip->limitBeforeSkip(limit->getLimit()));
                std::swap(chain[i], chain[i - 1]);
                i = chain.size();
            }
        }
        std::vector<DocumentSourceHandle> kept{chain.front()};
        for (std::size_t i = 1; i < chain.size(); ++i) {
            if (!kept.back()->coalesce(chain[i]))
                kept.push_back(chain[i]);
        }
        return kept;
    }

    std::vector<std::string> run(const BSONObj& array, std::vector<DocumentSourceHandle> chain) {
        chain.insert(chain.begin(), DocumentSourceBsonArray::create(array, context));
        for (std::size_t i = 1; i < chain.size(); ++i)
            chain[i]->setSource(chain[i - 1].get());
        std::vector<std::string> out;
        for (const BSONObj& document : drain(*chain.back()))
            out.push_back(document.toString());
        return out;
    }
};

TEST_F(DocumentSourceSortChainTest, ChainsAgreeWithDirectComputationAsWrittenAndRewritten) {
    int rounds = 300;
    if (const char* env = std::getenv("TELVO_PIPELINE_SORT_CHAIN_ROUNDS"))
        rounds = std::atoi(env);
    unittest::TempDir dir("chain");
    context->tempDirectory = dir.path().string();
    std::mt19937 random(20261216);
    auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    for (int round = 0; round < rounds; ++round) {
        std::vector<ChainRow> rows;
        BSONArrayBuilder array;
        const int count = pick(0, 60);
        for (int id = 0; id < count; ++id) {
            rows.push_back({id, pick(0, 9), pick(0, 5)});
            array.append(BSONObjBuilder().append("_id", id).append("a", rows.back().a).append("b", rows.back().b).obj());
        }
        const BSONObj input = array.arr();

        ChainRequest request;
        request.matchAbove = pick(0, 2) == 0 ? pick(0, 6) : -1;
        request.group = pick(0, 1) == 1;
        const int tailLength = pick(0, 4);
        for (int i = 0; i < tailLength; ++i) {
            const bool isSkip = pick(0, 1) == 1;
            request.tail.emplace_back(isSkip, generatedCount(random, isSkip ? 0 : 1));
        }
        std::string description = "match above " + std::to_string(request.matchAbove) +
            (request.group ? ", group" : "") + ", sort";
        for (const auto& [isSkip, tailCount] : request.tail)
            description += std::string(isSkip ? ", skip " : ", limit ") + std::to_string(tailCount);
        description += " over " + input.toString();

        const std::vector<std::string> expected = directResult(rows, request);
        for (const bool spilling : {false, true}) {
            context->diskUseAllowed = spilling;
            ASSERT_EQ(expected, run(input, stages(request, spilling))) << description;
            ASSERT_EQ(expected, run(input, rewritten(stages(request, spilling)))) << "rewritten: " << description;
            EXPECT_EQ(0, std::distance(std::filesystem::directory_iterator(dir.path()), {}));
        }
    }
}

}  // namespace document_source_sort_chain_test
}  // namespace telvo
