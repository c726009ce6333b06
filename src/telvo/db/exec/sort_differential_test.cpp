// The sort stage with a limit against the same sort without one: over
// generated documents whose sort values repeat, go missing, hold arrays and
// mix types, with members at shuffled record locations and members without
// one, the top-k and top-1 roads must answer exactly the first results of
// the full sort, ties included, each member holding its own document.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/exec/queued_data_stage_test_support.h"
#include "telvo/db/exec/sort.h"
#include "telvo/unittest/differential_cases.h"

namespace telvo {
namespace sort_differential {

// One result of the child: the document (its "a" is its index) at record
// offset loc of file 0, or owned without a location when loc is 0.
struct SortedInput {
    BSONObj doc;
    int loc;
};

// One sort to run both ways. The limit must be at least 1, because sortedResults takes 0 to mean
// no limit, and limitedSortDisagrees would then cut the expected list to nothing while the stage
// hands out everything.
struct SortRequest {
    const char* pattern;
    const char* query;
    int limit;
};

// Appends a value under name, or nothing (a missing field).
void appendSortValue(std::mt19937& random, BSONObjBuilder& b, const char* name) {
    // Both bounds of the distribution are inclusive, so pick(n) answers 0 to n - 1.
    auto pick = [&random](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
    // Twelve equally likely outcomes. The numeric ranges are kept tiny so that equal keys, also
    // across int, long long and double, turn up often even among 30 inputs.
    switch (pick(12)) {
        case 0:
            return;
        case 1:
            b.appendNull(name);
            return;
        case 2:
            b.append(name, pick(5));
            return;
        case 3: {
            static const double reals[] = {0.0, -0.0, 1.0, 2.5, 3.0, -1e300};
            b.append(name, reals[pick(6)]);
            return;
        }
        case 4:
            b.append(name, static_cast<long long>(pick(5)));
            return;
        case 5: {
            static const char* const texts[] = {"", "a", "b"};
            b.append(name, texts[pick(3)]);
            return;
        }
        // Zero to three elements, so the empty array occurs too; about one element in four is a
        // string among the numbers.
        case 6: {
            BSONArrayBuilder array;
            const int length = pick(4);
            for (int i = 0; i < length; ++i) {
                if (pick(4) == 0)
                    array.append("a");
                else
                    array.append(pick(6));
            }
            b.appendArray(name, array.obj());
            return;
        }
        // Gives the pattern on 'k.x' a nested value to find; under the scalar outcomes that path
        // leads nowhere.
        case 7:
            b.append(name, BSONObjBuilder().append("x", pick(3)).obj());
            return;
        case 8:
            b.appendBool(name, pick(2) == 1);
            return;
        case 9:
            b.append(name, std::nan(""));
            return;
        case 10:
            b.append(name, 1LL << 53);
            return;
        // The remaining outcome, 11: the doubles 0.0, 1.0 and 2.0, which tie with the integers
        // drawn above.
        default:
            b.append(name, pick(3) * 1.0);
            return;
    }
}

// Builds 0 to 30 inputs in arrival order. The "a" of each is its position in the vector, which
// sortedResults relies on to find the input a result came from.
std::vector<SortedInput> generateInputs(std::mt19937& random) {
    const int count = std::uniform_int_distribution<int>(0, 30)(random);
    std::vector<int> offsets;
    // Offsets 8, 16, 24 and so on are distinct, so two located inputs never tie on location;
    // shuffling them keeps arrival order from passing for location order.
    for (int i = 0; i < count; ++i)
        offsets.push_back(8 * (i + 1));
    std::shuffle(offsets.begin(), offsets.end(), random);
    std::vector<SortedInput> inputs;
    for (int i = 0; i < count; ++i) {
        BSONObjBuilder b;
        b.append("a", i);
        appendSortValue(random, b, "k");
        appendSortValue(random, b, "j");
        // About one input in seven has no location. Its offset is left unused rather than given to
        // another input.
        const bool unlocated = std::uniform_int_distribution<int>(0, 6)(random) == 0;
        inputs.push_back({b.obj(), unlocated ? 0 : offsets[i]});
    }
    return inputs;
}

// The "a" of every result of the sort in order; each result must hold its
// own input's document and location, nothing of a member before it.
std::vector<int> sortedResults(const std::vector<SortedInput>& inputs, const char* pattern, const char* query,
                               int limit) {
    WorkingSet ws;
    auto* child = new QueuedDataStage(&ws);
    for (const SortedInput& input : inputs) {
        if (input.loc != 0)
            child->pushBack(DiskLoc(0, input.loc), input.doc);
        else
            child->pushBack(input.doc);
    }
    SortStageParams params;
    params.pattern = fromjson(pattern);
    params.query = fromjson(query);
    params.limit = limit;
    SortStage stage(params, &ws, child);
    std::vector<int> results;
    // Set-up, one call per input, the end of input, one call per result and the final answer make
    // at most 2n + 3 calls: 63 for 30 inputs, against a bound of 128. A stage that never ends
    // therefore fails the test instead of hanging it.
    for (size_t works = 0; works < 4 * inputs.size() + 8; ++works) {
        WorkingSetID id = WorkingSet::INVALID_ID;
        const PlanStage::StageState state = stage.work(&id);
        if (state == PlanStage::IS_EOF)
            return results;
        if (state != PlanStage::ADVANCED) {
            EXPECT_EQ(state, PlanStage::NEED_TIME);
            continue;
        }
        const WorkingSetMember* member = ws.get(id);
        const int a = member->obj.getField("a").numberInt();
        EXPECT_TRUE(a >= 0 && a < static_cast<int>(inputs.size())) << member->obj;
        // EXPECT_TRUE records the failure but does not stop, so this return is what keeps a bad
        // "a" from indexing outside inputs.
        if (a < 0 || a >= static_cast<int>(inputs.size()))
            return results;
        const SortedInput& input = inputs[a];
        // Compares bytes, not values, so a document whose 1 became 1.0 would be noticed although
        // the two sort alike.
        EXPECT_TRUE(member->obj.binaryEqual(input.doc)) << member->obj << " vs " << input.doc;
        EXPECT_EQ(member->hasLoc(), input.loc != 0);
        if (input.loc != 0) {
            EXPECT_EQ(member->loc, DiskLoc(0, input.loc));
        }
        EXPECT_TRUE(member->keyData.empty());
        results.push_back(a);
        // Freed after the last use of member, which points into the working set.
        ws.free(id);
    }
    ADD_FAILURE() << "the sort did not end";
    return results;
}

// Compares whole sequences of "a", so two tied documents in swapped places count as a
// disagreement. If the full sort gives 4, 0, 2 and the limit is 2, the limited sort must give
// exactly 4, 0.
bool limitedSortDisagrees(const std::vector<SortedInput>& inputs, const SortRequest& request) {
    std::vector<int> expected = sortedResults(inputs, request.pattern, request.query, 0);
    if (expected.size() > static_cast<size_t>(request.limit))
        expected.resize(request.limit);
    return sortedResults(inputs, request.pattern, request.query, request.limit) != expected;
}

// The document with its "a" replaced by a, first.
BSONObj renumbered(const BSONObj& doc, int a) {
    BSONObjBuilder b;
    b.append("a", a);
    BSONObjIterator it(doc);
    while (it.hasMore()) {
        const BSONElement e = it.next();
        // Drops the old "a" and copies the other fields in their order, so the sort values stay as
        // they were.
        if (e.fieldNameSlice() != "a")
            b.append(e);
    }
    return b.obj();
}

// The fewest inputs, removing one at a time, that still disagree.
std::vector<SortedInput> shrink(std::vector<SortedInput> inputs, const SortRequest& request) {
    // After a successful removal i stays, because the next input has moved into that place; it
    // advances when the input turns out to be needed.
    for (size_t i = 0; i < inputs.size();) {
        std::vector<SortedInput> fewer = inputs;
        fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(i));
        // Removal shifts the later inputs, and sortedResults uses "a" as an index, so each
        // document is numbered again by its new position.
        for (size_t j = 0; j < fewer.size(); ++j)
            fewer[j].doc = renumbered(fewer[j].doc, static_cast<int>(j));
        if (limitedSortDisagrees(fewer, request))
            inputs = std::move(fewer);
        else
            ++i;
    }
    return inputs;
}

// Runs both sorts once more to print their results, so the checks inside sortedResults may report
// again here.
std::string describe(const std::vector<SortedInput>& inputs, const SortRequest& request) {
    std::ostringstream out;
    out << "pattern " << request.pattern << ", query " << request.query << ", limit " << request.limit << ":";
    for (const SortedInput& input : inputs)
        out << "\n  " << input.doc << " at " << input.loc;
    out << "\n  full sort:";
    for (int a : sortedResults(inputs, request.pattern, request.query, 0))
        out << ' ' << a;
    out << "\n  limited:";
    for (int a : sortedResults(inputs, request.pattern, request.query, request.limit))
        out << ' ' << a;
    return out.str();
}

TEST(SortStageDifferentialTest, ALimitAnswersTheFirstResultsOfTheFullSort) {
    static const char* const patterns[] = {"{k: 1}", "{k: -1}", "{k: 1, j: -1}", "{j: -1, k: 1}", "{'k.x': 1}"};
    static const char* const queries[] = {"{}", "{k: {$gt: 1}}"};
    // A fixed seed lets a failing case be reproduced by running the test again.
    std::mt19937 random(49);
    const int cases = unittest::differentialCases(400);
    int disagreements = 0;
    // Stops at three disagreements, since shrinking each one repeats both sorts for every input it
    // tries to remove.
    for (int c = 0; c < cases && disagreements < 3; ++c) {
        const std::vector<SortedInput> inputs = generateInputs(random);
        const int n = static_cast<int>(inputs.size());
        // The limit n + 1 is more than there are inputs, so nothing may be dropped; with no inputs
        // it is 1 over an empty child.
        const int limits[] = {1, 2, 3, 5, 8, n + 1};
        SortRequest request;
        request.pattern = patterns[std::uniform_int_distribution<int>(0, 4)(random)];
        request.query = queries[std::uniform_int_distribution<int>(0, 1)(random)];
        request.limit = limits[std::uniform_int_distribution<int>(0, 5)(random)];
        if (limitedSortDisagrees(inputs, request)) {
            ++disagreements;
            ADD_FAILURE() << describe(shrink(inputs, request), request);
        }
    }
}

}  // namespace sort_differential
}  // namespace telvo
