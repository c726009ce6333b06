// The group stage: its parse errors and serialized forms, the grouping edge
// cases, and generated inputs grouped by the stage (in memory and spilled to
// runs under a small budget) held against a direct computation.
#include "telvo/db/pipeline/document_source_group.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <random>
#include <sstream>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/pipeline/document_source_test_support.h"
#include "telvo/platform/open_file_limit.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/same_document.h"
#include "telvo/unittest/temp_dir.h"

namespace telvo {
namespace document_source_group_test {

using unittest::TempDir;

// Fixture for the group stage tests. They build stages through the stage's own parser, feed them
// document lists and read the results back as BSON, while the inherited context carries the disk,
// directory and router settings.
class DocumentSourceGroupTest : public DocumentSourceTestBase {
protected:
    // Parses the body as a whole $group stage, so a test built on this also passes through
    // createFromBson. The returned pointer takes its own reference before the local handle is
    // destroyed, which keeps the stage alive.
    boost::intrusive_ptr<DocumentSourceGroup> group(const std::string& groupJson) {
        DocumentSourceHandle stage = DocumentSourceGroup::createFromBson(spec("{$group: " + groupJson + "}"), context);
        return dynamic_cast<DocumentSourceGroup*>(stage.get());
    }
    // The group's output over the documents; the source is kept for the test.
    std::vector<BSONObj> run(DocumentSource& stage, std::vector<Document> input) {
        // setSource receives a bare pointer, so the owning reference has to sit in the fixture
        // before the stage reads from it.
        _sources.push_back(new DocumentListSource(context, std::move(input)));
        stage.setSource(_sources.back().get());
        return drain(stage);
    }
    // A spill needs both settings: with the permission alone the first spill fails with 17148.
    // They are set on the fixture's context and so also hold for stages the test creates later.
    void allowSpilling(const TempDir& dir) {
        context->diskUseAllowed = true;
        context->tempDirectory = dir.path().string();
    }
    // Counts the entries directly inside the directory. The tests read the result as the number of
    // run files on disk at that moment.
    static std::size_t fileCount(const TempDir& dir) {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir.path()), {}));
    }

    // Owns the sources that stages hold by bare pointer. Entries are added and not removed during
    // a test, so a stage made anywhere in it keeps a valid source.
    std::vector<boost::intrusive_ptr<DocumentListSource>> _sources;
};

// Some cases also fix which check comes first. A $doingMerge of 1 fails on its type (13111) and
// one of false on its value (17030). A second operator that is unknown gives 15952, while two
// known ones give 15954.
TEST_F(DocumentSourceGroupTest, BadStageDocumentsAreRefusedWithTheirCodes) {
    const struct {
        const char* stage;
        int code;
    } cases[] = {
        {"{$group: 1}", 15947},
        {"{$group: {_id: 1, _id: 2}}", 15948},
        {"{$group: {a: {$sum: 1}}}", 15955},
        {"{$group: {_id: 1, $doingMerge: false}}", 17030},
        {"{$group: {_id: 1, $doingMerge: 1}}", 13111},
        {"{$group: {_id: 1, 'a.b': {$sum: 1}}}", 16414},
        {"{$group: {_id: 1, $a: {$sum: 1}}}", 15950},
        {"{$group: {_id: 1, a: 1}}", 15951},
        {"{$group: {_id: 1, a: {$foo: 1}}}", 15952},
        {"{$group: {_id: 1, a: {$sum: 1, $foo: 1}}}", 15952},
        {"{$group: {_id: 1, a: {$push: [1]}}}", 15953},
        {"{$group: {_id: 1, a: {}}}", 15954},
        {"{$group: {_id: 1, a: {$sum: 1, $max: 1}}}", 15954},
        {"{$group: {_id: '$'}}", 16872},
        // Two outputs of one name would make documents with duplicate keys.
        {"{$group: {_id: 1, a: {$sum: 1}, a: {$max: '$x'}}}", 40620},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stage);
        // The result is discarded because parsing alone must raise the error: no source is
        // attached and no document is read.
        EXPECT_EQ(c.code, errorCodeOf([&] { DocumentSourceGroup::createFromBson(spec(c.stage), context); }));
    }
}

// The merge part groups the output of the shard part, so it reads the fields by their output names
// through $$ROOT. A count must then add up the partial counts: shards reporting n: 3 and n: 4 for
// one id give 7, where {$sum: 1} would give 2. A constant is serialized inside $const, and _id
// moves to the front even if the stage document names it later.
TEST_F(DocumentSourceGroupTest, SerializesItsStageDocumentAndItsMergePart) {
    const struct {
        const char* group;
        const char* serialized;
        const char* mergePart;
    } cases[] = {
        {"{_id: '$a', n: {$sum: 1}}", "{$group: {_id: '$a', n: {$sum: {$const: 1}}}}",
         "{$group: {_id: '$$ROOT._id', n: {$sum: '$$ROOT.n'}, $doingMerge: true}}"},
        {"{_id: '$a', t: {$sum: '$x'}}", "{$group: {_id: '$a', t: {$sum: '$x'}}}",
         "{$group: {_id: '$$ROOT._id', t: {$sum: '$$ROOT.t'}, $doingMerge: true}}"},
        {"{t: {$max: '$x'}, _id: null, $doingMerge: true}", "{$group: {_id: {$const: null}, t: {$max: '$x'}, $doingMerge: true}}",
         "{$group: {_id: '$$ROOT._id', t: {$max: '$$ROOT.t'}, $doingMerge: true}}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.group);
        boost::intrusive_ptr<DocumentSourceGroup> stage = group(c.group);
        EXPECT_TRUE(unittest::sameDocument(fromjson(c.serialized), stage->serialize().getDocument().toBson()));
        EXPECT_TRUE(unittest::sameDocument(fromjson(c.mergePart), stage->getMergePart()->serialize().getDocument().toBson()));
        // The shard part is the very same object, not a copy, so a change made to it is a change
        // to the stage.
        EXPECT_EQ(stage.get(), stage->getShardPart().get());
    }
}

// Each case is grouped in memory under the default budget. The first one shows that an empty input
// gives no group at all, even for a constant _id.
TEST_F(DocumentSourceGroupTest, GroupsAsTheValueOrderSays) {
    const struct {
        const char* group;
        std::vector<const char*> input;
        std::vector<const char*> output;  // sorted by _id
    } cases[] = {
        {"{_id: null}", {}, {}},
        {"{_id: null, n: {$sum: 1}}", {"{}", "{a: 1}", "{a: 2}"}, {"{_id: null, n: 3}"}},
        // Missing and null ids form one group.
        {"{_id: '$a', n: {$sum: 1}}", {"{a: null}", "{}", "{a: 1}"}, {"{_id: null, n: 2}", "{_id: 1, n: 1}"}},
        // Equal ids are one group, named by the first document's id.
        {"{_id: '$a', n: {$sum: 1}}", {"{a: 1.0}", "{a: 1}", "{a: NumberLong(1)}"}, {"{_id: 1.0, n: 3}"}},
        {"{_id: 'name', n: {$sum: 1}}", {"{a: 1}", "{a: 2}"}, {"{_id: 'name', n: 2}"}},
        {"{_id: [1, 2], n: {$sum: 1}}", {"{a: 1}", "{a: 2}"}, {"{_id: [1, 2], n: 2}"}},
        {"{_id: '$$ROOT', n: {$sum: 1}}", {"{a: 1}", "{a: 1}", "{a: 2}"}, {"{_id: {a: 1}, n: 2}", "{_id: {a: 2}, n: 1}"}},
        {"{_id: {x: '$a'}, n: {$sum: 1}}", {"{a: 1}", "{a: 1}"}, {"{_id: {x: 1}, n: 2}"}},
        // _id comes first whatever the order of the stage document; a missing
        // result is null.
        {"{f: {$first: '$b'}, _id: '$a'}", {"{a: 1}", "{a: 1, b: 2}"}, {"{_id: 1, f: null}"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.group);
        // The temporary stage lives until the end of this full expression, so it outlasts the
        // draining inside run.
        std::vector<BSONObj> out = run(*group(c.group), docs(c.input));
        // The expected rows are listed by ascending _id and nothing is assumed about the order the
        // stage emits in memory, so the output is sorted first. Null sorts before numbers, as the
        // second and third cases of the list with a null id rely on.
        std::sort(out.begin(), out.end(), [](const BSONObj& a, const BSONObj& b) {
            return Value::compare(Value(a.getField("_id")), Value(b.getField("_id"))) < 0;
        });
        // This has to stop the test on a mismatch, since the loop below indexes both lists by the
        // same i. The strings compared there include the field order, so an _id that did not come
        // first would fail.
        ASSERT_EQ(c.output.size(), out.size());
        for (std::size_t i = 0; i < out.size(); ++i)
            EXPECT_EQ(fromjson(c.output[i]).toString(), out[i].toString());
    }
}

// Each attempt builds a new stage, because the budget is set per stage and an attempt consumes its
// source.
TEST_F(DocumentSourceGroupTest, OverTheBudgetWithoutDiskUseFailsOnTheNextDocument) {
    std::vector<Document> input;
    for (int i = 0; i < 3; ++i)
        input.push_back(doc(("{a: " + std::to_string(i) + "}").c_str()));

    // The first document's group already exceeds a budget of one byte; the
    // stage fails when the second arrives, and an input that ends there is fine.
    boost::intrusive_ptr<DocumentSourceGroup> stage = group("{_id: '$a'}");
    stage->setMaxMemoryUsageBytes(1);
    EXPECT_EQ(1u, run(*stage, {input[0]}).size());

    stage = group("{_id: '$a'}");
    stage->setMaxMemoryUsageBytes(1);
    EXPECT_EQ(16945, errorCodeOf([&] { run(*stage, input); }));

    // Disk use allowed without a directory fails at the first spill.
    context->diskUseAllowed = true;
    stage = group("{_id: '$a'}");
    stage->setMaxMemoryUsageBytes(1);
    EXPECT_EQ(17148, errorCodeOf([&] { run(*stage, input); }));

    // On a router the stage never spills.
    context->runsOnRouter = true;
    // A directory is named and disk use is still allowed from the step above, so the missing
    // directory (17148) cannot be what fails here. The 16945 shows that the router setting
    // overrides both.
    context->tempDirectory = "unused";
    stage = group("{_id: '$a'}");
    stage->setMaxMemoryUsageBytes(1);
    EXPECT_EQ(16945, errorCodeOf([&] { run(*stage, input); }));
}

// Equal ids must be merged in the order the runs were written. Id 2 has b: 1 in the first run, 3
// in the second and 6 in the third, which gives p: [1, 3, 6], f: 1 and l: 6. Taking the runs in
// another order would change all three.
TEST_F(DocumentSourceGroupTest, SpilledRunsMergeInIdOrderAndInInputOrderWithinAGroup) {
    TempDir dir("group");
    allowSpilling(dir);
    // Two groups pass the budget, one does not: the runs are {2, null},
    // {2, 1} and {null, 2}.
    boost::intrusive_ptr<DocumentSourceGroup> stage =
        group("{_id: '$a', f: {$first: '$b'}, l: {$last: '$b'}, p: {$push: '$b'}}");
    stage->setMaxMemoryUsageBytes(200);
    _sources.push_back(new DocumentListSource(
        context, docs({"{a: 2, b: 1}", "{b: 2}", "{a: 2, b: 3}", "{a: 1, b: 4}", "{a: null, b: 5}", "{a: 2, b: 6}"})));
    stage->setSource(_sources.back().get());

    // The first call has to read the whole input before it can return a group, and by then the
    // runs are written. The files are counted here because they are gone after the last group.
    std::optional<Document> first = stage->getNext();
    ASSERT_TRUE(first);
    // The third file holds the groups left over when the input ended: once anything has spilled,
    // the remainder becomes a run too.
    EXPECT_EQ(3u, fileCount(dir));
    std::vector<BSONObj> out{first->toBson()};
    for (const BSONObj& rest : drain(*stage))
        out.push_back(rest);
    // The stage still exists at this point, so the files went when the output was exhausted and
    // not when the stage was destroyed.
    EXPECT_EQ(0u, fileCount(dir));
    const std::vector<const char*> expected = {
        "{_id: null, f: 2, l: 5, p: [2, 5]}",
        "{_id: 1, f: 4, l: 4, p: [4]}",
        "{_id: 2, f: 1, l: 6, p: [1, 3, 6]}",
    };
    ASSERT_EQ(expected.size(), out.size());
    for (std::size_t i = 0; i < out.size(); ++i)
        EXPECT_EQ(fromjson(expected[i]).toString(), out[i].toString());

    // With only an _id the runs hold missing values, and the output is the ids.
    stage = group("{_id: '$a'}");
    // One byte is exceeded by any group, so each document ends up in a run of its own: {2}, {1}
    // and {2}. The two runs with id 2 must still merge into one output.
    stage->setMaxMemoryUsageBytes(1);
    // The output is deliberately left unsorted: ids[0] being 1 although 2 arrived first checks the
    // merge order.
    const std::vector<BSONObj> ids = run(*stage, docs({"{a: 2}", "{a: 1}", "{a: 2}"}));
    ASSERT_EQ(2u, ids.size());
    EXPECT_TRUE(unittest::sameDocument(fromjson("{_id: 1}"), ids[0]));
    EXPECT_TRUE(unittest::sameDocument(fromjson("{_id: 2}"), ids[1]));
}

// A spill of more runs than the process may hold descriptors merges
// completely. In a child, whose descriptor limit is its own.
TEST_F(DocumentSourceGroupTest, MoreSpilledRunsThanOpenFilesAllowedMergeCompletely) {
    // In this style the child runs the test again from its beginning up to the statement below, so
    // it has its own directory and input.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr std::uint64_t kOpenFileLimit = 64;
    constexpr int kDocuments = 2000;
    constexpr int kGroups = 37;
    constexpr std::int32_t kBudgetBytes = 200;
    TempDir dir("group");
    allowSpilling(dir);
    std::vector<Document> input;
    // Document i goes to group i % 37 with the value i, so the members of a group are spread over
    // the whole input and its sum has to be gathered from many runs.
    for (int i = 0; i < kDocuments; ++i)
        input.push_back(Document(DOC("a" << i % kGroups << "b" << i)));
    // The child reports through its exit code: 0 for a complete result, 1 for an exception, 2 if
    // the limit could not be set, 3 for wrong output and 4 for too few runs. The limit is lowered
    // inside the statement, so the parent keeps its own.
    EXPECT_EXIT(
        {
            if (platform::setOpenFileLimit(kOpenFileLimit) != 0)
                std::_Exit(2);
            try {
                // A budget of a few groups: runs of a few groups each.
                boost::intrusive_ptr<DocumentSourceGroup> stage = group("{_id: '$a', s: {$sum: '$b'}}");
                stage->setMaxMemoryUsageBytes(kBudgetBytes);
                _sources.push_back(new DocumentListSource(context, input));
                stage->setSource(_sources.back().get());
                std::vector<BSONObj> out;
                // Without a first document out stays empty, and the size check below ends the
                // child with 3.
                if (std::optional<Document> first = stage->getNext()) {
                    const std::size_t runs = fileCount(dir);
                    // The test proves something only if the runs clearly outnumber the
                    // descriptors. More than 128 files are required, which for 2000 documents
                    // means fewer than 16 documents a run on average.
                    if (runs <= 2 * kOpenFileLimit) {
                        std::cerr << "only " << runs << " runs" << std::endl;
                        std::_Exit(4);
                    }
                    out.push_back(first->toBson());
                }
                for (const BSONObj& rest : drain(*stage))
                    out.push_back(rest);
                // The size is checked first because the loop indexes out by group number. That
                // index also relies on the groups coming out in ascending id order.
                bool complete = out.size() == static_cast<std::size_t>(kGroups);
                for (int g = 0; complete && g < kGroups; ++g) {
                    // Recomputes the sum from the input rule. Group 0 holds 0, 37, 74 up to 1998,
                    // which is 55 values adding up to 54945, well inside an int.
                    int sum = 0;
                    for (int i = g; i < kDocuments; i += kGroups)
                        sum += i;
                    complete = unittest::sameDocument(DOC("_id" << g << "s" << sum), out[g]);
                }
                std::_Exit(complete ? 0 : 3);
            } catch (const DBException& e) {
                std::cerr << e.what() << std::endl;
                std::_Exit(1);
            }
        },
        ::testing::ExitedWithCode(0), "");
}

// In numbers, a group holds six values of a little over 400 bytes, about 2400, and both groups
// about 4800. A budget of 1000 is too small even for one merged group; 3000 forces a spill but
// holds each group while it is merged.
TEST_F(DocumentSourceGroupTest, MergingSpilledRunsCountsTheGroupAgainstTheBudget) {
    TempDir dir("group");
    allowSpilling(dir);
    // Two groups of six large values each: together they exceed the budget
    // and spill, one group alone fits the larger budget but not the smaller.
    const std::string big(400, 'x');
    std::vector<Document> input;
    // The number appended to each value keeps them distinct. If they were equal, $addToSet would
    // keep a single one, and a group of some 400 bytes would fit the smaller budget.
    for (int i = 0; i < 12; ++i)
        input.push_back(Document(BSONObjBuilder().append("a", i % 2).append("b", big + std::to_string(i)).obj()));
    for (const char* groupJson : {"{_id: '$a', p: {$push: '$b'}}", "{_id: '$a', u: {$addToSet: '$b'}}"}) {
        SCOPED_TRACE(groupJson);
        boost::intrusive_ptr<DocumentSourceGroup> stage = group(groupJson);
        stage->setMaxMemoryUsageBytes(1000);
        // Disk use is allowed here, so the error comes from rebuilding a group out of its runs,
        // where spilling again would not help.
        EXPECT_EQ(16945, errorCodeOf([&] { run(*stage, input); }));
        // Dropping the stage after the failure must remove its runs, although the output was never
        // drained.
        stage.reset();
        EXPECT_EQ(0u, fileCount(dir));

        stage = group(groupJson);
        stage->setMaxMemoryUsageBytes(3000);
        ASSERT_EQ(2u, run(*stage, input).size());
    }
}

// One generated request: documents {_id, k, v, w} with k a small number in
// one of three numeric types (or missing, or null), v a small int (or
// missing) and w a value of a few types (or missing).
BSONObj generatedDocument(std::mt19937& random, int id, int keys) {
    // Both bounds are inclusive. All picks draw from the one generator passed in, so adding,
    // removing or reordering a pick changes every document generated after it.
    auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    BSONObjBuilder builder;
    builder.append("_id", id);
    // Drawn even when the field ends up missing or null. The range holds keys + 2 numbers, and
    // missing and null together add one more group: with keys = 1 the ids are -1, 0, 1 and null.
    const int k = pick(-1, keys);
    // The numeric cases store the same k as a double, a long long or an int, so 3.0 and 3 turn up
    // in one input and must share a group.
    switch (pick(0, 4)) {
        case 0:
            break;
        case 1:
            builder.appendNull("k");
            break;
        case 2:
            builder.append("k", static_cast<double>(k));
            break;
        case 3:
            builder.append("k", static_cast<long long>(k));
            break;
        default:
            builder.append("k", k);
    }
    if (pick(0, 5) != 0)
        builder.append("v", pick(-50, 50));
    switch (pick(0, 5)) {
        case 0:
            break;
        case 1:
            builder.appendNull("w");
            break;
        case 2:
            builder.append("w", "s" + std::to_string(pick(0, 3)));
            break;
        case 3: {
            BSONArrayBuilder array;
            array.append(pick(0, 2));
            builder.appendArray("w", array.arr());
            break;
        }
        default:
            builder.append("w", pick(0, 3));
    }
    return builder.obj();
}

// Orders values as the stage is expected to. Numbers that compare equal, such as 1 and 1.0, count
// as one key in a map or set, which keeps the one inserted first.
struct ValueLess {
    bool operator()(const Value& a, const Value& b) const {
        return Value::compare(a, b) < 0;
    }
};

// directGroups writes the same fields in the same order, and withSortedSet looks up "u" by name,
// so a change here has to be made in those two as well.
const char kGeneratedGroup[] =
    "{_id: '$k', n: {$sum: 1}, s: {$sum: '$v'}, a: {$avg: '$v'}, lo: {$min: '$w'}, hi: {$max: '$w'},"
    " f: {$first: '$w'}, l: {$last: '$w'}, p: {$push: '$w'}, u: {$addToSet: '$w'}}";

// The output of kGeneratedGroup computed directly, in ascending _id order,
// each $addToSet sorted.
std::vector<Document> directGroups(const std::vector<BSONObj>& input) {
    struct Group {
        Value id;
        int count = 0;
        long long sum = 0;
        // Number of documents that had a v, the divisor of the average; count includes the others.
        // The v values 4, missing and 6 give n: 3, s: 10 and a: 5.
        int summed = 0;
        // All start as missing, which for lo and hi means that no value has been seen yet.
        Value lo, hi, first, last;
        // Needed because a missing w is itself a possible first value, so first.missing() cannot
        // tell whether a document was seen. With w missing and then 2, f is null and not 2.
        bool haveFirst = false;
        std::vector<Value> pushed;
        std::set<Value, ValueLess> set;
    };
    std::map<Value, Group, ValueLess> groups;
    for (const BSONObj& object : input) {
        const Document document(object);
        Value k = document.getField("k");
        // Gives documents without k and those with a null k the same key.
        if (k.missing())
            k = Value(Null);
        Group& group = groups[k];
        // Only the first document names the group, so the id keeps that document's numeric type.
        if (group.count++ == 0)
            group.id = k;
        const Value v = document.getField("v");
        if (!v.missing()) {
            // Reading an int is enough here because the generator writes v as an int or not at
            // all.
            group.sum += v.getInt();
            ++group.summed;
        }
        const Value w = document.getField("w");
        // Min and max skip null as well as missing, while push and addToSet below skip only
        // missing. For w null, missing, 2 this gives lo: 2, hi: 2, p: [null, 2], f: null and l: 2.
        if (!w.nullish()) {
            if (group.lo.missing() || Value::compare(w, group.lo) < 0)
                group.lo = w;
            if (group.hi.missing() || Value::compare(w, group.hi) > 0)
                group.hi = w;
        }
        if (!group.haveFirst) {
            group.haveFirst = true;
            group.first = w;
        }
        // Assigned even when w is missing, so a final document without w makes l null.
        group.last = w;
        if (!w.missing()) {
            group.pushed.push_back(w);
            group.set.insert(w);
        }
    }
    auto orNull = [](const Value& value) { return value.missing() ? Value(Null) : value; };
    std::vector<Document> out;
    for (const auto& [key, group] : groups) {
        (void)key;
        // A group in which no document had v has the average 0.0 and the sum 0, not null, and the
        // test also avoids dividing by zero.
        const double average = group.summed ? static_cast<double>(group.sum) / group.summed : 0.0;
        // The narrowing to int loses nothing: the test generates at most 300 documents with v
        // between -50 and 50, so a sum stays within 15000 either way.
        out.push_back((DocumentStream() << "_id" << group.id << "n" << Value(group.count) << "s"
                                        << Value(static_cast<int>(group.sum)) << "a" << Value(average) << "lo"
                                        << orNull(group.lo) << "hi" << orNull(group.hi) << "f"
                                        << orNull(group.first) << "l" << orNull(group.last) << "p"
                                        << Value(group.pushed) << "u"
                                        << Value(std::vector<Value>(group.set.begin(), group.set.end())))
                          .done());
    }
    return out;
}

// The document with its "u" array sorted.
Document withSortedSet(const Document& document) {
    // The order of members in an $addToSet result is not part of the comparison. Sorting with the
    // ordering that the std::set in directGroups uses puts both sides into one sequence.
    std::vector<Value> members = document.getField("u").getArray();
    std::sort(members.begin(), members.end(), ValueLess());
    EditableDocument edited(document);
    edited.getField("u") = Value(members);
    return edited.freeze();
}

TEST_F(DocumentSourceGroupTest, GeneratedGroupsAgreeWithDirectComputationInMemoryAndSpilled) {
    int rounds = 60;
    // The seed below does not depend on this, so a run with more rounds starts with the same ones
    // as a shorter run.
    if (const char* env = std::getenv("TELVO_PIPELINE_GROUP_ROUNDS"))
        rounds = std::atoi(env);
    TempDir dir("group");
    std::mt19937 random(20261216);
    int spilledRounds = 0;
    for (int round = 0; round < rounds; ++round) {
        // A count of 0 is possible, so the empty input is covered too.
        const int count = std::uniform_int_distribution<int>(0, 300)(random);
        const int keys = std::uniform_int_distribution<int>(1, 40)(random);
        std::vector<BSONObj> input;
        std::vector<Document> documents;
        for (int id = 0; id < count; ++id) {
            input.push_back(generatedDocument(random, id, keys));
            // Built from the same object that directGroups reads, so both computations see
            // identical data.
            documents.emplace_back(input.back());
        }
        const std::vector<Document> expected = directGroups(input);

        for (const bool spilling : {false, true}) {
            SCOPED_TRACE(std::string(spilling ? "spilled" : "in memory") + ", round " + std::to_string(round));
            context->diskUseAllowed = spilling;
            context->tempDirectory = dir.path().string();
            // Holds the whole input as text, so that a failure can be reproduced from its message.
            std::ostringstream request;
            for (const BSONObj& object : input)
                request << object.toString() << " ";

            // A budget that one group's merged accumulators exceed is refused
            // (16945); a larger one is then tried.
            std::int32_t budget = std::uniform_int_distribution<int>(300, 3000)(random);
            std::vector<Document> out;
            bool spilled = false;
            // Each attempt needs a new stage and source, as the previous ones are used up. The
            // budget is multiplied by four after each attempt: 300 becomes 1200, then 4800.
            // Without spilling no budget is set and the first attempt must succeed.
            for (bool done = false; !done; budget *= 4) {
                boost::intrusive_ptr<DocumentSourceGroup> stage = group(kGeneratedGroup);
                if (spilling)
                    stage->setMaxMemoryUsageBytes(budget);
                _sources.push_back(new DocumentListSource(context, documents));
                stage->setSource(_sources.back().get());
                // An attempt can fail after some groups have already come out, so these are
                // dropped before the next one.
                out.clear();
                try {
                    while (std::optional<Document> next = stage->getNext()) {
                        // The files have to be looked for at the first group, since the runs are
                        // removed once the last one is delivered.
                        if (out.empty())
                            spilled = fileCount(dir) > 0;
                        out.push_back(withSortedSet(*next));
                    }
                    done = true;
                } catch (const DBException& e) {
                    // In memory any exception is a failure; with spilling only the refusal of a
                    // too large group may lead to another attempt.
                    ASSERT_TRUE(spilling) << e.what();
                    ASSERT_EQ(16945, e.getCode());
                }
                // The runs go with the stage, or with its last group.
                stage.reset();
                EXPECT_EQ(0u, fileCount(dir));
            }
            spilledRounds += spilled;
            const auto idLess = [](const Document& a, const Document& b) {
                return Value::compare(a.getField("_id"), b.getField("_id")) < 0;
            };
            // After spilling the groups come in ascending id order.
            if (spilled)
                EXPECT_TRUE(std::is_sorted(out.begin(), out.end(), idLess)) << request.str();
            else
                std::sort(out.begin(), out.end(), idLess);

            ASSERT_EQ(expected.size(), out.size()) << request.str();
            for (std::size_t i = 0; i < out.size(); ++i) {
                // The expected groups come from an ordered map and out is in ascending id order by
                // now, so equal positions must hold the same group.
                ASSERT_EQ(0, Document::compare(expected[i], out[i]))
                    << "expected " << expected[i].toString() << " got " << out[i].toString() << " for input "
                    << request.str();
            }
        }
    }
    // Most rounds have enough groups to spill.
    EXPECT_GT(spilledRounds, rounds / 2);
}

}  // namespace document_source_group_test
}  // namespace telvo
