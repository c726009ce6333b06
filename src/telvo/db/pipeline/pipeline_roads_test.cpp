// Generated pipelines over generated documents give one answer on three
// roads: the test's own computation over the documents a query reads; the
// pipeline as the aggregate command runs it (parsed and optimized, its input
// read by a query runner that takes the leading $match and $sort); and every
// stage made by its factory and chained behind the plain documents, with no
// rewrite at all. The two pipeline roads run with the default memory budgets
// and with budgets small enough that $group and $sort spill.
//
// TELVO_PIPELINE_ROADS_ROUNDS sets the number of rounds; a disagreement is
// printed with the fewest documents that still show it.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/runner.h"
#include "telvo/db/exec/stage_collection_test_support.h"
#include "telvo/db/pipeline/document_source_bson_array.h"
#include "telvo/db/pipeline/document_source_group.h"
#include "telvo/db/pipeline/document_source_limit.h"
#include "telvo/db/pipeline/document_source_match.h"
#include "telvo/db/pipeline/document_source_project.h"
#include "telvo/db/pipeline/document_source_skip.h"
#include "telvo/db/pipeline/document_source_sort.h"
#include "telvo/db/pipeline/document_source_unwind.h"
#include "telvo/db/pipeline/document_source_test_support.h"
#include "telvo/db/pipeline/pipeline.h"
#include "telvo/db/pipeline/pipeline_telvod.h"
#include "telvo/db/query/canonical_query.h"
#include "telvo/db/runner/get_runner.h"
#include "telvo/unittest/temp_dir.h"

namespace telvo {
namespace pipeline_roads_test {

// One input document as the test's own code sees it; after an $unwind,
// arr holds the one element the document was unwound to.
struct Row {
    // Unique among the rows read from the collection, as documents() numbers them from 0. An
    // $unwind breaks this: a row with arr [1, 3] becomes two rows with the same id, so a sort
    // needs arr as a last key from then on.
    int id;
    int k;
    // Empty when the document has no v, which is not the same as 0: a $match on v drops such a
    // row, while the group's sum counts it as 0 and its n still counts the row.
    std::optional<int> v;
    std::vector<int> arr;
    // Decides the shape of arr in rowAsBson: a plain value once the row is unwound, an array
    // before that.
    bool unwound = false;
};

// One group of the generated $group {_id: "$k", s: {$sum: "$v"}, n: {$sum: 1}}.
struct GroupRow {
    int id;
    long long s;
    int n;
};

// The rows at each point of the request: input rows until the group, group
// rows after it.
struct ModelState {
    // Left as they were by the group stage, so they are stale once grouped is set; modelAnswer
    // then reads groups instead.
    std::vector<Row> rows;
    std::vector<GroupRow> groups;
    // Kept apart from groups being empty: a $group over no rows answers no documents, and without
    // this flag modelAnswer would fall back to the rows.
    bool grouped = false;
    // The rows or groups are in a defined order: a $sort came after the
    // input was read and after any $group.
    bool ordered = false;
};

// One stage in two forms that must mean the same: specJson for the two pipeline roads, apply for
// the model. modelAnswer recognises a projection by the text "{$project" at the start of specJson,
// so the spelling matters. The sort tests below never call modelAnswer, so their apply does
// nothing or is null.
struct GeneratedStage {
    std::string specJson;
    std::function<void(ModelState&)> apply;
};

// Serves both to build the stored documents and to write the model's answer, so both have the
// field order _id, k, v, arr. The comparison walks fields in order, and another order here would
// count as a different document.
BSONObj rowAsBson(const Row& row, bool withV) {
    BSONObjBuilder document;
    document.append("_id", row.id);
    document.append("k", row.k);
    if (withV && row.v)
        document.append("v", *row.v);
    if (row.unwound) {
        // Row 3 unwound to the value 2 is written as arr: 2, not arr: [2]. The model's $unwind
        // gives each row exactly one element, so an empty arr does not come from there.
        if (!row.arr.empty())
            document.append("arr", row.arr[0]);
    } else {
        // An empty arr is still written, as an empty array. queriedRows relies on this, since it
        // reads arr as an array from every stored document.
        BSONArrayBuilder values;
        for (int value : row.arr)
            values.append(value);
        document.appendArray("arr", values.arr());
    }
    return document.obj();
}

// The fields follow the order in which the generated $group names them, and the model's $project
// of s and n keeps that order too.
BSONObj groupAsBson(const GroupRow& group) {
    BSONObjBuilder document;
    document.append("_id", group.id);
    document.append("s", group.s);
    document.append("n", group.n);
    return document.obj();
}

// Draws documents and stages from one random engine, so each call depends on all the calls before
// it. Adding, removing or reordering a pick changes every later request. The order in which
// documents() and stages() are called is part of the sequence as well.
class RequestGenerator {
public:
    explicit RequestGenerator(unsigned seed) : _random(seed) {}

    std::vector<BSONObj> documents() {
        std::vector<BSONObj> out;
        // Both ends are included, so an empty collection is one of the inputs.
        const int count = pick(0, 60);
        for (int id = 0; id < count; ++id) {
            // k takes seven values, so up to 60 documents share at most seven groups and ties on k
            // are common. The next line gives v to about four documents in five.
            Row row{id, pick(0, 6), std::nullopt, {}};
            if (pick(0, 4) != 0)
                row.v = pick(-5, 20);
            // The length is drawn once, in the loop's start, and is 0 to 3. Values can repeat, so
            // an $unwind may give two identical rows, as from arr [4, 4].
            for (int i = pick(0, 3); i > 0; --i)
                row.arr.push_back(pick(0, 4));
            out.push_back(rowAsBson(row, true));
        }
        return out;
    }

    // Makes 0 to 4 stages over the input and then, three times in four, a $group with 0 to 3
    // stages after it. The list may be empty, which makes the request a plain read. The two flags
    // carry what earlier stages did to the choice of later ones.
    std::vector<GeneratedStage> stages() {
        std::vector<GeneratedStage> out;
        bool unwound = false;
        bool sorted = false;
        for (int i = pick(0, 4); i > 0; --i)
            out.push_back(inputStage(unwound, sorted));
        if (pick(0, 3) != 0) {
            out.push_back(groupStage());
            // A $group's output has no defined order even when its input was sorted, so a $skip or
            // $limit after it must wait for a new $sort.
            sorted = false;
            for (int i = pick(0, 3); i > 0; --i)
                out.push_back(groupOutputStage(sorted));
        }
        return out;
    }

private:
    // Skips and limits come only where the order is defined: after a $sort
    // on keys that leave no two different documents equal.
    GeneratedStage inputStage(bool& unwound, bool& sorted) {
        // The bound covers more than the range of k, 0 to 6: with 0 the $match on k keeps every
        // row, and with 7 or 8 it keeps none.
        const int x = pick(0, 8);
        const std::string xs = std::to_string(x);
        int kind = pick(0, 6);
        // A $skip or $limit drawn before there is an order becomes a $sort instead. Without this
        // the roads could each keep different rows and all be right. Once set, sorted stays true
        // for the input stages, since $match, $project and $unwind keep the order of what they
        // pass on.
        if (kind >= 4 && kind <= 5 && !sorted)
            kind = 6;
        switch (kind) {
            case 0:
                return {"{$match: {k: {$gte: " + xs + "}}}", [x](ModelState& state) {
                            std::erase_if(state.rows, [x](const Row& row) { return row.k < x; });
                        }};
            case 1:
                return {"{$match: {v: {$lt: " + xs + "}}}", [x](ModelState& state) {
                            // With x = 5, a row with v 4 stays, while v 5 and a missing v both go:
                            // $lt against a number does not match an absent field. After a
                            // $project, which empties v, this drops every row.
                            std::erase_if(state.rows, [x](const Row& row) { return !row.v || *row.v >= x; });
                        }};
            case 2:
                // Only the first draw makes an $unwind, as the model reads arr as a list to unwind
                // and has no meaning for a second one. A later draw falls through to the $project.
                if (!unwound) {
                    unwound = true;
                    return {"{$unwind: '$arr'}", [](ModelState& state) {
                                std::vector<Row> next;
                                // A row with an empty arr adds nothing and so disappears, as
                                // $unwind does with an empty array. The new rows keep the order of
                                // the old ones and, within one row, the order of its elements,
                                // which keeps an earlier $sort valid.
                                for (const Row& row : state.rows) {
                                    for (int value : row.arr) {
                                        Row one = row;
                                        one.arr = {value};
                                        one.unwound = true;
                                        next.push_back(one);
                                    }
                                }
                                state.rows = std::move(next);
                            }};
                }
                [[fallthrough]];
            case 3:
                // The projection keeps _id without naming it, so v is the one field the model has
                // to drop.
                return {"{$project: {k: 1, arr: 1}}", [](ModelState& state) {
                            for (Row& row : state.rows)
                                row.v.reset();
                        }};
            case 4:
                return {"{$skip: " + xs + "}", [x](ModelState& state) {
                            // The count is capped at the number of rows, so skipping 8 of 5 rows
                            // leaves none instead of moving past the end.
                            state.rows.erase(state.rows.begin(),
                                             state.rows.begin() + std::min<std::size_t>(x, state.rows.size()));
                        }};
            case 5:
                // One is added because x may be 0: the limits generated are 1 to 9, never 0. The
                // resize below is reached just when it shortens the list.
                return {"{$limit: " + std::to_string(x + 1) + "}", [x](ModelState& state) {
                            if (state.rows.size() > static_cast<std::size_t>(x + 1))
                                state.rows.resize(x + 1);
                        }};
            default: {
                sorted = true;
                const bool descending = pick(0, 1) == 1;
                std::string spec = std::string("{$sort: {k: ") + (descending ? "-1" : "1") + ", _id: 1";
                // Rows unwound from one document agree on k and _id, so arr must break the tie.
                // Rows still equal after it are identical, and their order cannot show in the
                // answer.
                if (unwound)
                    spec += ", arr: 1";
                return {spec + "}}", [descending](ModelState& state) {
                            state.ordered = true;
                            // The comparison reads arr even when the spec does not name it. That
                            // is harmless before an $unwind, because ids are then unique and
                            // decide first.
                            std::stable_sort(state.rows.begin(), state.rows.end(),
                                             [descending](const Row& a, const Row& b) {
                                                 if (a.k != b.k)
                                                     return descending ? a.k > b.k : a.k < b.k;
                                                 if (a.id != b.id)
                                                     return a.id < b.id;
                                                 return a.arr < b.arr;
                                             });
                        }};
            }
        }
    }

    static GeneratedStage groupStage() {
        return {"{$group: {_id: '$k', s: {$sum: '$v'}, n: {$sum: 1}}}", [](ModelState& state) {
                    // The map gives the groups in key order, but nothing may lean on that: the
                    // stage marks the state unordered, and the answer is compared as a sorted list
                    // unless a $sort follows.
                    std::map<int, GroupRow> groups;
                    for (const Row& row : state.rows) {
                        auto [it, added] = groups.try_emplace(row.k, GroupRow{row.k, 0, 0});
                        (void)added;
                        // Three rows of k 2 with v 5, no v and v -3 give s 2 and n 3. A group
                        // whose rows all lack v has the sum 0.
                        it->second.s += row.v.value_or(0);
                        ++it->second.n;
                    }
                    state.groups.clear();
                    for (const auto& [key, group] : groups) {
                        (void)key;
                        state.groups.push_back(group);
                    }
                    state.grouped = true;
                    state.ordered = false;
                }};
    }

    GeneratedStage groupOutputStage(bool& sorted) {
        const int x = pick(0, 30);
        const std::string xs = std::to_string(x);
        int kind = pick(0, 5);
        // As for the input stages, a $skip or $limit without an order becomes a $sort, which sets
        // sorted for the stages after it.
        if (kind >= 3 && !sorted)
            kind = 2;
        switch (kind) {
            case 0:
                return {"{$match: {s: {$gte: " + xs + "}}}", [x](ModelState& state) {
                            std::erase_if(state.groups, [x](const GroupRow& group) { return group.s < x; });
                        }};
            case 1:
                // The model has nothing to do: _id stays without being named, so the projection
                // keeps all the fields a group has.
                return {"{$project: {s: 1, n: 1}}", [](ModelState&) {}};
            case 2: {
                sorted = true;
                // Both sorts end on _id, which is unique among groups, so no two groups compare
                // equal and an unstable sort is enough. Groups with equal sums in the second form
                // come in rising _id.
                if (pick(0, 1) == 0) {
                    return {"{$sort: {_id: 1}}", [](ModelState& state) {
                                std::sort(state.groups.begin(), state.groups.end(),
                                          [](const GroupRow& a, const GroupRow& b) { return a.id < b.id; });
                                state.ordered = true;
                            }};
                }
                return {"{$sort: {s: -1, _id: 1}}", [](ModelState& state) {
                            std::sort(state.groups.begin(), state.groups.end(),
                                      [](const GroupRow& a, const GroupRow& b) {
                                          return a.s != b.s ? a.s > b.s : a.id < b.id;
                                      });
                            state.ordered = true;
                        }};
            }
            case 3:
                // x is cut to 0 to 3 here and to 1 to 4 for the limit, since there are at most
                // seven groups: x = 30 gives a $skip of 2 or a $limit of 3.
                return {"{$skip: " + std::to_string(x % 4) + "}", [x](ModelState& state) {
                            state.groups.erase(state.groups.begin(),
                                               state.groups.begin() + std::min<std::size_t>(x % 4, state.groups.size()));
                        }};
            default:
                return {"{$limit: " + std::to_string(x % 4 + 1) + "}", [x](ModelState& state) {
                            if (state.groups.size() > static_cast<std::size_t>(x % 4 + 1))
                                state.groups.resize(x % 4 + 1);
                        }};
        }
    }

    // Both bounds can be drawn. The engine's numbers are fixed by the C++ standard but the
    // distribution's are not, so one seed may give other requests under another standard library.
    int pick(int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(_random);
    }
    std::mt19937 _random;
};

// Without a $sort after the input and any $group, the documents come in
// no defined order: every road's answer is then compared as a sorted list.
std::vector<BSONObj> inComparableOrder(std::vector<BSONObj> docs, bool unordered) {
    // Sorting is enough to compare the answers because an undefined order changes only the
    // sequence, not which documents are there: the generator puts $skip and $limit only behind a
    // $sort.
    if (unordered) {
        std::sort(docs.begin(), docs.end(), [](const BSONObj& a, const BSONObj& b) { return a.woCompare(b) < 0; });
    }
    return docs;
}

bool sameDocuments(const std::vector<BSONObj>& expected, const std::vector<BSONObj>& actual) {
    if (expected.size() != actual.size())
        return false;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (expected[i].woCompare(actual[i]) != 0)
            return false;
    }
    return true;
}

std::string describe(const std::vector<BSONObj>& docs) {
    std::ostringstream out;
    out << "[";
    for (const BSONObj& doc : docs)
        out << doc.toString() << ", ";
    out << "]";
    return out.str();
}

using GeneratedStageFactory = DocumentSourceHandle (*)(const BSONElement&, const ExpressionContextHandle&);

// The factory of a generated stage, called directly: the stage is neither
// optimized nor coalesced with its neighbours.
GeneratedStageFactory stageFactory(StringData name) {
    if (name == "$match")
        return DocumentSourceMatch::createFromBson;
    if (name == "$project")
        return DocumentSourceProject::createFromBson;
    if (name == "$unwind")
        return DocumentSourceUnwind::createFromBson;
    if (name == "$group")
        return DocumentSourceGroup::createFromBson;
    if (name == "$sort")
        return DocumentSourceSort::createFromBson;
    if (name == "$skip")
        return DocumentSourceSkip::createFromBson;
    // A stage kind added to the generator must be added here too, or the plain road stops at this
    // invariant.
    invariant(name == "$limit");
    return DocumentSourceLimit::createFromBson;
}

class PipelineRoadsTest : public unittest::StageCollectionTest {
protected:
    void SetUp() override {
        StageCollectionTest::SetUp();
        ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
    }

    // Starts from a dropped collection, so it can be called again for each smaller input while
    // shrinking. The index begins with the same keys as the generated $sort on k and _id, and it
    // also offers a way to answer the $match on k.
    void fillCollection(const std::vector<BSONObj>& docs) {
        ASSERT_TRUE(db()->dropCollection(kNs).isOK());
        insert(docs);
        addIndex(fromjson("{k: 1, _id: 1}"));
    }

    // What a plain query of the collection reads, in its order.
    std::vector<Row> queriedRows() {
        // The model starts from what the collection returns, not from the generated list, so its
        // rows have the order of a plain query. canonicalize fills query, release passes it on to
        // getRunner, and the runner that comes back as a raw pointer is owned by the unique_ptr
        // below.
        std::unique_ptr<CanonicalQuery> query;
        EXPECT_TRUE(CanonicalQuery::canonicalize(kNs, BSONObj(), &query).isOK());
        Runner* raw = nullptr;
        EXPECT_TRUE(getRunner(collection(), query.release(), &raw).isOK());
        std::unique_ptr<Runner> runner(raw);
        std::vector<Row> rows;
        BSONObj object;
        while (runner->getNext(&object, nullptr) == Runner::RUNNER_ADVANCED) {
            Row row{object.getField("_id").numberInt(), object.getField("k").numberInt(), std::nullopt, {}};
            // A missing v has to stay empty here; reading it as a number would turn it into a
            // value that the $match on v could keep.
            if (object.hasFieldNamed("v"))
                row.v = object.getField("v").numberInt();
            for (const BSONElement& e : object.getField("arr").Array())
                row.arr.push_back(e.numberInt());
            rows.push_back(row);
        }
        return rows;
    }

    // *unordered: the answer's order is not defined (no $sort came last).
    std::vector<BSONObj> modelAnswer(const std::vector<GeneratedStage>& stages, bool* unordered) {
        ModelState state;
        state.rows = queriedRows();
        bool projected = false;
        for (const GeneratedStage& stage : stages) {
            stage.apply(state);
            // Counts only a projection of the input rows. One after the $group also starts with
            // "{$project", but by then grouped is set, and groups do not pass through rowAsBson.
            projected = projected || (!state.grouped && stage.specJson.starts_with("{$project"));
        }
        *unordered = !state.ordered;
        std::vector<BSONObj> out;
        if (state.grouped) {
            for (const GroupRow& group : state.groups)
                out.push_back(groupAsBson(group));
        } else {
            for (const Row& row : state.rows)
                out.push_back(rowAsBson(row, !projected));
        }
        return out;
    }

    // Each road and each budget gets a context of its own, so nothing is carried from one run to
    // the next. Disk use is allowed just for the runs with small budgets, which need it to spill.
    ExpressionContextHandle newContext(bool spilling) {
        ExpressionContextHandle context(new ExpressionContext(interrupts, NamespaceString(kNs)));
        context->diskUseAllowed = spilling;
        context->tempDirectory = _spillDirectory.path().string();
        return context;
    }

    // Budgets small enough that any $group or $sort of more than a few
    // documents spills.
    static void useSmallBudgets(const Pipeline::SourceContainer& stages) {
        // Finds the stages by their real type, so the other kinds pass through untouched. It must
        // run before the chain is drained, since the budget has to be in place when the documents
        // arrive.
        for (const DocumentSourceHandle& stage : stages) {
            if (auto* group = dynamic_cast<DocumentSourceGroup*>(stage.get()))
                group->setMaxMemoryUsageBytes(kSmallBudgetBytes);
            if (auto* sort = dynamic_cast<DocumentSourceSort*>(stage.get()))
                sort->setMaxMemoryUsageBytes(kSmallBudgetBytes);
        }
    }

    static std::vector<BSONObj> drainAll(DocumentSource& last) {
        return DocumentSourceTestBase::drain(last);
    }

    std::vector<BSONObj> commandRoad(const std::vector<GeneratedStage>& stages, bool spilling) {
        ExpressionContextHandle context = newContext(spilling);
        // Joins the stage texts into one request, such as {aggregate: 'c', pipeline: [{$skip: 0},
        // {$limit: 3}]}. With no stages the array is empty, which is still a request to run.
        std::string request = "{aggregate: 'c', pipeline: [";
        for (std::size_t i = 0; i < stages.size(); ++i)
            request += (i ? ", " : "") + stages[i].specJson;
        request += "]}";
        std::string errmsg;
        PipelineHandle pipeline = Pipeline::parseCommand(errmsg, fromjson(request), context);
        EXPECT_TRUE(pipeline) << errmsg;
        // The budgets are set while every $sort is still in sources; the preparation below may
        // take leading stages out of it.
        if (spilling)
            useSmallBudgets(pipeline->sources);
        // Must come before stitch, which links each stage to the one in front and so needs the
        // input stage in place. It also gives an empty pipeline its one stage, without which
        // stitch would raise 16600.
        PipelineD::prepareCursorSource(pipeline, context);
        pipeline->stitch();
        return drainAll(*pipeline->lastStage());
    }

    std::vector<BSONObj> plainRoad(const std::vector<BSONObj>& docs, const std::vector<GeneratedStage>& stages,
                                   bool spilling) {
        ExpressionContextHandle context = newContext(spilling);
        BSONArrayBuilder array;
        for (const BSONObj& doc : docs)
            array.append(doc);
        Pipeline::SourceContainer chain;
        // The input keeps the generated order, which may differ from the order the model read.
        // That cannot show: a sorted answer is fully decided by its keys, and an unsorted one is
        // put in a common order before comparing.
        chain.push_back(DocumentSourceBsonArray::create(array.arr(), context));
        for (const GeneratedStage& stage : stages) {
            const BSONObj spec = fromjson(stage.specJson);
            chain.push_back(stageFactory(spec.firstElement().fieldNameSlice())(spec.firstElement(), context));
        }
        if (spilling)
            useSmallBudgets(chain);
        // Does by hand what stitch does for a pipeline: each stage from the second on reads from
        // the one before it. The links are plain pointers, so chain must hold the stages until the
        // drain is over.
        for (std::size_t i = 1; i < chain.size(); ++i)
            chain[i]->setSource(chain[i - 1].get());
        return drainAll(*chain.back());
    }

    // The first road that disagrees with the model, or empty.
    std::string disagreement(const std::vector<BSONObj>& docs, const std::vector<GeneratedStage>& stages) {
        // Refills the collection on every call, so the result depends on docs and stages alone.
        // shrink needs this, as it calls here once for each document it tries to leave out.
        fillCollection(docs);
        bool unordered = false;
        std::vector<BSONObj> expected = modelAnswer(stages, &unordered);
        expected = inComparableOrder(std::move(expected), unordered);
        // Compares up to four answers with one model answer: both roads with the default budgets,
        // then both with the small ones. The first mismatch ends the call, so a text without
        // "small budgets" means that spilling is not needed to show it.
        for (const bool spilling : {false, true}) {
            const std::string budget = spilling ? " with small budgets" : "";
            const std::vector<BSONObj> optimized = inComparableOrder(commandRoad(stages, spilling), unordered);
            if (!sameDocuments(expected, optimized))
                return "optimized road" + budget + " answered " + describe(optimized) + ", expected " +
                    describe(expected);
            const std::vector<BSONObj> plain = inComparableOrder(plainRoad(docs, stages, spilling), unordered);
            if (!sameDocuments(expected, plain))
                return "plain road" + budget + " answered " + describe(plain) + ", expected " + describe(expected);
        }
        return std::string();
    }

    // Drops documents one at a time while the disagreement stays.
    std::vector<BSONObj> shrink(std::vector<BSONObj> docs, const std::vector<GeneratedStage>& stages) {
        // The index moves on only when a document is needed. From [A, B, C], if the disagreement
        // stays without A, the list becomes [B, C] and index 0 now names B. Any disagreement
        // counts, so the final one may differ from the one that started the search.
        for (std::size_t i = 0; i < docs.size();) {
            std::vector<BSONObj> fewer = docs;
            fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(i));
            if (!disagreement(fewer, stages).empty())
                docs = std::move(fewer);
            else
                ++i;
        }
        return docs;
    }

    // The collection's documents in the order a plain query reads them.
    std::vector<BSONObj> scannedDocuments() {
        std::unique_ptr<CanonicalQuery> query;
        EXPECT_TRUE(CanonicalQuery::canonicalize(kNs, BSONObj(), &query).isOK());
        Runner* raw = nullptr;
        EXPECT_TRUE(getRunner(collection(), query.release(), &raw).isOK());
        std::unique_ptr<Runner> runner(raw);
        std::vector<BSONObj> docs;
        BSONObj object;
        // The same object is filled again by each getNext, so an owned copy is kept; the documents
        // are used after the runner is gone.
        while (runner->getNext(&object, nullptr) == Runner::RUNNER_ADVANCED)
            docs.push_back(object.getOwned());
        return docs;
    }

    // The sort with its limit absorbed behind the documents themselves: every
    // document made and offered to the sorter.
    std::vector<BSONObj> sortOfEveryDocument(const std::vector<BSONObj>& docs, const BSONObj& sortSpec, int limit,
                                             bool spilling) {
        ExpressionContextHandle context = newContext(spilling);
        // Made as the cursor makes them, so that they weigh the same in the
        // sorter's budget.
        std::vector<Document> made;
        for (const BSONObj& doc : docs)
            made.push_back(Document::fromBsonWithMetadata(doc));
        // The handle keeps the input alive through the drain, since setSource is given a bare
        // pointer.
        const DocumentSourceHandle input = new DocumentListSource(context, std::move(made));
        // The limit goes straight into the sort instead of coming from a $limit stage behind it,
        // so this road does not depend on the optimizer to join the two.
        const boost::intrusive_ptr<DocumentSourceSort> sort = DocumentSourceSort::create(context, sortSpec, limit);
        if (spilling)
            sort->setMaxMemoryUsageBytes(kSmallBudgetBytes);
        sort->setSource(input.get());
        return drainAll(*sort);
    }

    // Shared by useSmallBudgets and sortOfEveryDocument, so that both sides of a comparison run
    // under the same budget.
    static constexpr std::int32_t kSmallBudgetBytes = 600;

    CountingInterruptStatus interrupts;
    unittest::TempDir _spillDirectory{"pipeline_roads"};
};

TEST_F(PipelineRoadsTest, GeneratedPipelinesAgreeOnEveryRoad) {
    int rounds = 150;
    // Replaces the default number of rounds. A larger number only extends the run: the seed is
    // fixed, so round 20 makes the same request whether 150 or 1000 rounds follow from it.
    if (const char* env = std::getenv("TELVO_PIPELINE_ROADS_ROUNDS"))
        rounds = std::atoi(env);
    RequestGenerator generator(20261216);
    for (int round = 0; round < rounds; ++round) {
        const std::vector<BSONObj> docs = generator.documents();
        const std::vector<GeneratedStage> stages = generator.stages();
        std::string request;
        for (const GeneratedStage& stage : stages)
            request += stage.specJson + " ";
        SCOPED_TRACE("round " + std::to_string(round) + ": " + request);
        const std::string failure = disagreement(docs, stages);
        if (failure.empty())
            continue;
        const std::vector<BSONObj> smallest = shrink(docs, stages);
        // Reports the text for the full input and runs the roads once more on the smallest one, as
        // its answers, and even the road that fails, can differ. The test then ends, so one run
        // reports one disagreement.
        ADD_FAILURE() << failure << "\n  smallest input: " << describe(smallest) << "\n  "
                      << disagreement(smallest, stages);
        return;
    }
}

}  // namespace pipeline_roads_test
}  // namespace telvo

namespace telvo {
namespace pipeline_roads_test {

// A collection's sort under a limit passes over, unmade, the documents its
// sorter would drop at once; it answers as the same sort offered every
// document, pair for pair and ties included, in memory and spilling, over
// keys that are missing, null, of mixed types, in subdocuments, in arrays or
// named twice.
TEST_F(PipelineRoadsTest, ASortUnderALimitAnswersAsOverEveryDocument) {
    std::mt19937 random(20261217);
    const auto pick = [&random](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    // The first two specs must stay plain sorts on a: the rounds with numeric keys pick among
    // those two, while the others pick from the whole list.
    const char* const specs[] = {"{a: 1}",       "{a: -1}",          "{'a.b': 1}", "{'a.b': -1, b: 1}",
                                 "{b: 1, a: -1}", "{c: 1}", "{'a.b.c': 1}", "{'a.b': -1}"};
    for (int round = 0; round < 200; ++round) {
        // Every other round the keys are numbers, mostly, so that the worst
        // kept key is one too and ties with it are many.
        const bool numbers = round % 2 == 1;
        std::vector<BSONObj> docs;
        for (int id = pick(0, 120); id > 0; --id) {
            BSONObjBuilder doc;
            doc.append("_id", id);
            // In a numeric round one document in twenty has no key and the rest draw 8 to 13,
            // where 10 to 13 all reach the default. In the other rounds every case is open, so a
            // missing key and a null one appear side by side.
            switch (numbers ? (pick(0, 19) == 0 ? 0 : pick(8, 13)) : pick(0, 13)) {
                case 0:
                    break;
                case 1:
                    doc.appendNull("a");
                    break;
                case 2:
                    doc.append("a", "s" + std::to_string(pick(0, 3)));
                    break;
                case 3:
                    doc.append("a", BSONObjBuilder().append("b", pick(0, 4)).obj());
                    break;
                case 4:
                    doc.append("a", BSONObjBuilder().append("b", BSONObjBuilder().append("c", pick(0, 2)).obj()).obj());
                    break;
                case 5:
                    // An array that mixes a number with a subdocument: a sort on a sees both
                    // elements, while 'a.b' finds a value in the second one alone.
                    doc.appendArray("a", BSONArrayBuilder().append(pick(0, 4)).append(BSONObjBuilder().append("b", 1).obj()).arr());
                    break;
                case 6:
                    doc.append("a", pick(0, 4));
                    doc.append("a", pick(0, 4));
                    break;
                case 7:
                    doc.append("a", BSONObjBuilder().append("b", 2).append("b", pick(0, 4)).obj());
                    break;
                case 8:
                    // Integers of both widths, far apart and tied, and a
                    // double between them.
                    switch (pick(0, 2)) {
                        case 0:
                            // Multiples of 2 to the power 33, so every value but 0 is outside the
                            // 32-bit range: 1 gives 8589934592. A comparison that cut the key to
                            // 32 bits would see them all as 0.
                            doc.append("a", static_cast<long long>(pick(-40, 40)) * (1LL << 33));
                            break;
                        case 1:
                            doc.append("a", static_cast<long long>(pick(-4, 4)));
                            break;
                        default:
                            // Halves from -4.0 to 4.0: 3 gives 1.5, which falls between two
                            // integers, and 4 gives 2.0, which ties with an integer 2 of another
                            // type.
                            doc.append("a", pick(-8, 8) / 2.0);
                    }
                    break;
                case 9:
                    doc.append("a", pick(-40, 40));
                    break;
                default:
                    // Thirteen values for up to 120 documents, so many keys tie with the worst one
                    // kept. That is where a wrong choice between dropping and keeping would show.
                    doc.append("a", pick(-6, 6));
            }
            if (pick(0, 9) == 0)
                doc.append("$textScore", pick(0, 9) / 4.0);
            if (pick(0, 3) != 0)
                doc.append("b", pick(0, 3));
            docs.push_back(doc.obj());
        }
        const std::string specJson = specs[pick(0, numbers ? 1 : static_cast<int>(std::size(specs)) - 1)];
        const BSONObj sortSpec = fromjson(specJson);
        const int limit = pick(1, 12);
        SCOPED_TRACE("round " + std::to_string(round) + ": " + specJson + " limit " +
                     std::to_string(limit));
        fillCollection(docs);
        // commandRoad reads only the texts, so the functions are empty. The $limit stands right
        // behind the $sort so that the two can be joined.
        const std::vector<GeneratedStage> stages = {
            {"{$sort: " + specJson + "}", [](ModelState&) {}},
            {"{$limit: " + std::to_string(limit) + "}", [](ModelState&) {}}};
        for (const bool spilling : {false, true}) {
            const std::vector<BSONObj> passingOver = commandRoad(stages, spilling);
            // Reads the documents back in scan order, because documents with equal keys are told
            // apart by their arrival. The answers are compared as they come, not sorted first, so
            // a tie resolved differently fails the test.
            const std::vector<BSONObj> everyDocument =
                sortOfEveryDocument(scannedDocuments(), sortSpec, limit, spilling);
            ASSERT_TRUE(sameDocuments(everyDocument, passingOver))
                << (spilling ? "with small budgets, " : "") << "passing over answered " << describe(passingOver)
                << ", expected " << describe(everyDocument);
        }
    }
}

// The same over documents of top-level scalars of every type, beside the
// key under names of other lengths, the key's prefix and extensions, names
// past eight bytes, empty and '$' names, and the key missing or named twice,
// in memory and spilling; and the walk that reads such a top level by its
// types' layouts answers every document without a '$' name or a regular
// expression (sized out of line), as the walk over every document does.
TEST_F(PipelineRoadsTest, ASortUnderALimitOverScalarsOfEveryTypeAnswersAsOverEveryDocument) {
    std::mt19937 random(20261221);
    const auto pick = [&random](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    // "a" is listed three times so that a third of the fields carry the sort key; with up to four
    // fields, documents that name it twice turn up as well.
    const char* const names[] = {"a", "a", "a", "", "aa", "ab", "b", "a_name_past_eight_bytes", "$x"};
    const OID oid("0123456789abcdef01234567");
    const char binData[] = {1, 2, 3};
    // Appends a scalar named name; false when its size is not its type's
    // layout's.
    const auto appendScalar = [&](BSONObjBuilder& doc, const char* name) {
        // 17 and 18 both reach the default, so small integers are drawn twice as often as each
        // other type.
        switch (pick(0, 18)) {
            case 0:
                doc.append(name, pick(-3, 3) / 2.0);
                break;
            case 1:
                doc.append(name, std::string(pick(0, 12), static_cast<char>('a' + pick(0, 2))));
                break;
            case 2:
                doc.append(name, oid);
                break;
            case 3:
                doc.appendBool(name, pick(0, 1) == 1);
                break;
            case 4:
                doc.appendDate(name, Date_t(pick(0, 3)));
                break;
            case 5:
                doc.appendNull(name);
                break;
            case 6:
                doc.appendUndefined(name);
                break;
            case 7:
                doc.appendRegex(name, "r" + std::to_string(pick(0, 2)), pick(0, 1) ? "i" : "");
                return false;
            case 8:
                doc.appendTimestamp(name, pick(0, 3));
                break;
            case 9:
                doc.append(name, static_cast<long long>(pick(-3, 3)));
                break;
            case 10:
                doc.appendMinKey(name);
                break;
            case 11:
                doc.appendMaxKey(name);
                break;
            case 12:
                doc.appendCode(name, "c" + std::to_string(pick(0, 2)));
                break;
            case 13:
                doc.appendSymbolString(name, "s" + std::to_string(pick(0, 2)));
                break;
            case 14:
                // Uses the first 0 to 3 bytes of the buffer, so an empty value is among them.
                doc.appendBinData(name, pick(0, 3), BinDataGeneral, binData);
                break;
            case 15:
                doc.appendDBRef(name, "db.c", oid);
                break;
            case 16:
                doc.appendCodeWScope(name, "w", BSONObjBuilder().append("v", pick(0, 1)).obj());
                break;
            default:
                doc.append(name, pick(-3, 3));
        }
        return true;
    };
    // Count both outcomes over all rounds. The checks at the end need them: if every document went
    // one way, the comparisons for the other would pass without having run.
    int answeredByLayouts = 0;
    int leftToTheWholeWalk = 0;
    for (int round = 0; round < 12; ++round) {
        std::vector<BSONObj> docs;
        for (int id = pick(10, 40); id > 0; --id) {
            BSONObjBuilder doc;
            doc.append("_id", id);
            bool byLayouts = true;
            for (int field = pick(0, 4); field > 0; --field) {
                const char* name = names[pick(0, static_cast<int>(std::size(names)) - 1)];
                // appendScalar stands first so that it runs for every field; behind a false
                // byLayouts it would be skipped and the field left out. One unfit field settles
                // the whole document, even if later ones fit. The empty name counts as fitting,
                // since its first character is the terminator and not '$'.
                byLayouts = appendScalar(doc, name) && name[0] != '$' && byLayouts;
            }
            docs.push_back(doc.obj());
            using ScalarTopLevelKey = DocumentSourceSort::ScalarTopLevelKey;
            // Reads the key "a" in three ways: by the types' layouts, by the walk over every
            // element, and through the function that returns the final choice. The last two must
            // agree on every document, the first on those it answers.
            const ScalarTopLevelKey scalar = DocumentSourceSort::scalarTopLevelKeyFromBson("a", docs.back());
            const std::optional<BSONElement> walked = DocumentSourceSort::walkedTopLevelKeyFromBson("a", docs.back());
            const std::optional<BSONElement> taken = DocumentSourceSort::topLevelKeyFromBson("a", docs.back());
            SCOPED_TRACE(docs.back().toString());
            ASSERT_EQ(walked.has_value(), taken.has_value());
            if (walked) {
                // Compares addresses, not contents: both must point at the same element inside the
                // document. With "a" present under equal values elsewhere, equal bytes would not
                // prove that.
                EXPECT_EQ(walked->rawdata(), taken->rawdata());
                EXPECT_EQ(walked->fieldNameBytes(), taken->fieldNameBytes());
                EXPECT_EQ(walked->size(), taken->size());
            }
            // Checked in both directions: the layouts must answer every document they can, and
            // must decline every one that has a '$' name or a regular expression.
            ASSERT_EQ(byLayouts, scalar.outcome != ScalarTopLevelKey::kLeftToTheWholeWalk);
            (byLayouts ? answeredByLayouts : leftToTheWholeWalk) += 1;
            if (!byLayouts)
                continue;
            // An empty optional from the walk means that the key is named twice, while a key that
            // is missing comes back as an end-of-object element. The layouts tell the two apart by
            // outcome.
            ASSERT_EQ(walked.has_value(), scalar.outcome != ScalarTopLevelKey::kNameTwice);
            if (walked) {
                ASSERT_EQ(walked->eoo(), scalar.outcome == ScalarTopLevelKey::kMissing);
                if (!walked->eoo()) {
                    EXPECT_EQ(walked->rawdata(), scalar.element);
                    EXPECT_EQ(walked->size(), scalar.size);
                }
            }
        }
        const char* const specJson = round % 2 == 0 ? "{a: 1}" : "{a: -1}";
        // At most 5, while a round has at least 10 documents, so each round leaves some out.
        const int limit = pick(1, 5);
        SCOPED_TRACE("round " + std::to_string(round) + ": " + specJson + " limit " + std::to_string(limit));
        fillCollection(docs);
        const std::vector<GeneratedStage> stages = {{"{$sort: " + std::string(specJson) + "}", nullptr},
                                                    {"{$limit: " + std::to_string(limit) + "}", nullptr}};
        for (const bool spilling : {false, true}) {
            const std::vector<BSONObj> passingOver = commandRoad(stages, spilling);
            const std::vector<BSONObj> everyDocument =
                sortOfEveryDocument(scannedDocuments(), fromjson(specJson), limit, spilling);
            ASSERT_TRUE(sameDocuments(everyDocument, passingOver))
                << (spilling ? "with small budgets, " : "") << "passing over answered " << describe(passingOver)
                << ", expected " << describe(everyDocument);
        }
    }
    EXPECT_GT(answeredByLayouts, 0);
    EXPECT_GT(leftToTheWholeWalk, 0);
}

// A document that cannot become a Document fails the sort under a limit
// with the error the plain road gives, also where the sorter would drop it
// at once: it is never passed over unmade.
TEST_F(PipelineRoadsTest, ASortUnderALimitFailsOnADocumentItCannotMake) {
    // Builds from the inside out: {z: 1} is wrapped in kMaxNestingDepth + 1 more objects, so it is
    // too deep wherever a case puts it.
    BSONObj deep = BSONObjBuilder().append("z", 1).obj();
    for (int level = 0; level < Value::kMaxNestingDepth + 1; ++level)
        deep = BSONObjBuilder().append("d", deep).obj();
    struct Case {
        const char* what;
        BSONObj bad;
    };
    // The bad documents mostly carry a as 90, above the 0 to 9 of the others. Under {a: 1} such a
    // document is the worst and would be dropped at once; under {a: -1} it is the best and would
    // be kept. The error has to come either way.
    const Case cases[] = {
        {"a text score that is not a double", BSONObjBuilder().append("a", 90).append("$textScore", "x").obj()},
        {"a text score before the key", BSONObjBuilder().append("$textScore", 1).append("a", 90).obj()},
        {"nesting too deep after the key", BSONObjBuilder().append("a", 90).append("n", deep).obj()},
        {"nesting too deep in the key", BSONObjBuilder().append("a", deep).obj()},
        {"nesting too deep beside a text score",
         BSONObjBuilder().append("a", 90).append("$textScore", 2.0).append("n", deep).obj()},
    };
    // The plain road's error code, or 0 when it answers.
    const auto failureOf = [](const std::function<std::vector<BSONObj>()>& road) {
        try {
            road();
        } catch (const DBException& e) {
            // Only the code is compared, not the message. 0 stands for a road that answered, and
            // an exception of another type is not caught here.
            return e.getCode();
        }
        return 0;
    };
    for (const Case& c : cases) {
        for (const char* const specJson : {"{a: 1}", "{a: -1}", "{'a.b': 1, a: 1}"}) {
            // With a limit of 2, position 0 comes before the sorter has filled up, while 3 and 9
            // come after, when a document can be turned away on its key; 9 is also the last one.
            for (const int badAt : {0, 3, 9}) {
                std::vector<BSONObj> docs;
                for (int id = 0; id < 10; ++id) {
                    if (id == badAt) {
                        BSONObjBuilder doc;
                        doc.append("_id", id);
                        doc.appendElements(c.bad);
                        docs.push_back(doc.obj());
                    } else {
                        docs.push_back(BSONObjBuilder().append("_id", id).append("a", id).obj());
                    }
                }
                SCOPED_TRACE(std::string(c.what) + ", " + specJson + ", bad document " + std::to_string(badAt));
                fillCollection(docs);
                const BSONObj sortSpec = fromjson(specJson);
                const std::vector<GeneratedStage> stages = {{"{$sort: " + std::string(specJson) + "}", nullptr},
                                                            {"{$limit: 2}", nullptr}};
                for (const bool spilling : {false, true}) {
                    const int expected = failureOf([&] { return sortOfEveryDocument(docs, sortSpec, 2, spilling); });
                    // Without this a case that fails on neither road would give 0 twice and pass
                    // as agreement.
                    ASSERT_NE(0, expected);
                    EXPECT_EQ(expected, failureOf([&] { return commandRoad(stages, spilling); }));
                }
            }
        }
    }
}

}  // namespace pipeline_roads_test
}  // namespace telvo
