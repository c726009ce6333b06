/*
 * Runs both index versions over a table of patterns and documents written as shell text and
 * compares the keys, or the error, with what each row lists. A check builds a generator from the
 * pattern, calls getKeys into a fresh set, and compares that set with one built from the expected
 * keys. The single-key calls are then held against the same result, so the shortcut cannot drift
 * from the full expansion. Separate tests cover keys left behind by a failure, a set that already
 * holds keys, and several threads on one generator. Pattern documents stay in named locals
 * throughout, because a generator keeps pointers to their field names.
 */
#include "telvo/db/index/btree_key_generator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "telvo/bson/oid.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/shell_document.h"

namespace telvo {
namespace {

using unittest::shellDoc;

// The keys one version yields, each written as the array of its values, or
// the error it raises.
struct Outcome {
    // Order and repeats do not matter here, since checkCase puts these into a KeySet before
    // comparing. An empty list means the document yields no key at all, which differs from the one
    // key "[ null ]".
    std::vector<const char*> keys;
    // Zero means success is expected; any other value makes checkCase compare the code and message
    // and ignore the key list.
    int errorCode = 0;
    const char* errorMessage = "";
};

// Leaves the error members at their defaults, so a row built with this expects getKeys to return
// normally.
Outcome keys(std::vector<const char*> k) {
    return Outcome{std::move(k)};
}
Outcome error(int code, const char* message) {
    return Outcome{{}, code, message};
}

// One row: the same pattern, document and sparse flag go to both versions, and each version has
// its own expectation, even where the two agree.
struct KeyGenerationCase {
    const char* pattern;
    const char* document;
    bool sparse;
    Outcome v0;
    Outcome v1;
};

// A key document from its values written as an array: every value under
// the empty name.
BSONObj keyOf(const char* values) {
    // The array is wrapped in a field so that the text parses as a document. The holder is a named
    // local because the iterator below walks its bytes. For "[ 1, 5 ]" the entries lose their
    // array positions as names and the result is { "": 1, "": 5 }.
    const BSONObj holder = shellDoc(std::string("{ k: ") + values + " }");
    BSONObjBuilder b;
    BSONObjIterator i(holder.firstElement().embeddedObject());
    while (i.hasMore())
        b.appendAs(i.next(), "");
    return b.obj();
}

// The texts come out in the set's own order, so two sets with equal keys give equal lists whatever
// order the keys were inserted in, and a failed comparison prints readable keys.
std::vector<std::string> texts(const KeySet& set) {
    std::vector<std::string> out;
    for (const BSONObj& key : set)
        out.push_back(key.toString());
    return out;
}

// The caller must keep the pattern alive as long as the generator: the names collected here are
// pointers into the pattern's bytes, not copies.
std::unique_ptr<BtreeKeyGenerator> makeGenerator(int version, const BSONObj& pattern, bool sparse) {
    std::vector<const char*> fieldNames;
    std::vector<BSONElement> fixed;
    BSONObjIterator i(pattern);
    while (i.hasMore()) {
        fieldNames.push_back(i.next().fieldName());
        // An absent element marks a field whose value is still to be found in the document. One is
        // pushed per name, which keeps both lists the same length as the constructor requires.
        fixed.push_back(BSONElement());
    }
    if (version == 0)
        return std::make_unique<BtreeKeyGeneratorV0>(fieldNames, fixed, sparse);
    return std::make_unique<BtreeKeyGeneratorV1>(fieldNames, fixed, sparse);
}

// writeSingleKey writes getSingleKey's key byte for byte, into a buffer of
// just its size, and refuses a buffer one byte short, writing nothing.
void expectWrittenKeyIsTheSingleKey(const BtreeKeyGenerator& generator, const BSONObj& document) {
    BSONObj single;
    const bool known = generator.getSingleKey(document, &single);
    // When no single key is known there is no size to take, so the call gets 64 bytes of room and
    // must still return false.
    const int size = known ? single.objsize() : 64;
    // The extra byte lies beyond the capacity passed on and serves as a guard: if it is no longer
    // 'x' afterwards, the write ran past its limit.
    std::vector<char> buffer(static_cast<std::size_t>(size) + 1, 'x');
    BSONObj written;
    ASSERT_EQ(known, generator.writeSingleKey(document, buffer.data(), size, &written)) << document;
    if (!known)
        return;
    EXPECT_TRUE(written.binaryEqual(single)) << written << " vs " << single;
    // The returned key must be a view of the caller's buffer, not a separate copy that happens to
    // hold equal bytes.
    EXPECT_EQ(written.bytes(), buffer.data());
    EXPECT_EQ(buffer[static_cast<std::size_t>(size)], 'x');
    // The buffer has the full size although one byte less is announced, so a key written in spite
    // of the limit shows up as changed bytes. A 32-bit integer key takes 11 bytes (length 4, type
    // 1, empty name 1, value 4, end 1) and is offered 10 here.
    std::vector<char> shortBuffer(static_cast<std::size_t>(size), 'x');
    EXPECT_FALSE(generator.writeSingleKey(document, shortBuffer.data(), size - 1, &written));
    EXPECT_EQ(shortBuffer, std::vector<char>(static_cast<std::size_t>(size), 'x'));
}

// The ASSERT checks return from this function only, so a failing row does not keep the remaining
// rows or the other version from running.
void checkCase(const KeyGenerationCase& c, int version) {
    const Outcome& expected = version == 0 ? c.v0 : c.v1;
    SCOPED_TRACE(std::string("version ") + std::to_string(version) + ", pattern " + c.pattern + ", document " +
                 c.document + (c.sparse ? ", sparse" : ""));
    const BSONObj pattern = shellDoc(c.pattern);
    const BSONObj document = shellDoc(c.document);
    const auto generator = makeGenerator(version, pattern, c.sparse);

    KeySet actual;
    const auto thrown = unittest::thrownException([&] { generator->getKeys(document, &actual); });
    if (expected.errorCode != 0) {
        ASSERT_TRUE(thrown.has_value());
        EXPECT_EQ(expected.errorCode, thrown->code);
        EXPECT_EQ(expected.errorMessage, thrown->message);
        // The error rows of the table fail before any key is added. Keys that survive a later
        // failure have their own test below.
        EXPECT_TRUE(actual.empty());
        return;
    }
    ASSERT_FALSE(thrown.has_value()) << thrown->message;
    KeySet wanted;
    for (const char* k : expected.keys)
        wanted.insert(keyOf(k));
    EXPECT_EQ(texts(wanted), texts(actual));

    // The single key, when known without the expansion, is byte for byte
    // the one key getKeys gives.
    BSONObj single;
    // Whether a single key is known is not judged here, only that a known one matches. Which
    // documents must have one is listed in a later test.
    if (generator->getSingleKey(document, &single)) {
        ASSERT_EQ(actual.size(), 1u);
        EXPECT_TRUE(single.binaryEqual(*actual.begin())) << single << " vs " << *actual.begin();
    }
    expectWrittenKeyIsTheSingleKey(*generator, document);
}

// The versions part where their two lists differ. An empty array under "a" alone is null in
// version 0 and undefined in version 1, while under "a.b" it is the other way round; a sparse
// index drops the null but keeps the undefined. For "a.b" over [ { b: 1 }, 5 ], version 0 skips
// the scalar and gives 1, and version 1 adds null for it. For "a.0" over [ 5, 6 ], version 0 finds
// nothing and version 1 reads position 0, giving 5.
const KeyGenerationCase kKeyGenerationCases[] = {
    // Plain values, missing fields and arrays at the end of a path.
    {"{ a: 1 }", "{ a: 5 }", false, keys({"[ 5 ]"}), keys({"[ 5 ]"})},
    {"{ a: 1 }", "{ b: 5 }", false, keys({"[ null ]"}), keys({"[ null ]"})},
    {"{ a: 1 }", "{ b: 5 }", true, keys({}), keys({})},
    {"{ a: 1 }", "{ a: { b: [ 1, 2 ] } }", false, keys({"[ { b: [ 1, 2 ] } ]"}), keys({"[ { b: [ 1, 2 ] } ]"})},
    {"{ a: 1 }", "{ a: [ 1, 2, 2 ] }", false, keys({"[ 1 ]", "[ 2 ]"}), keys({"[ 1 ]", "[ 2 ]"})},
    {"{ a: 1 }", "{ a: [ 1, 1.0 ] }", false, keys({"[ 1 ]"}), keys({"[ 1 ]"})},
    {"{ a: 1 }", "{ a: [ [ 1, 2 ], 3 ] }", false, keys({"[ [ 1, 2 ] ]", "[ 3 ]"}),
     keys({"[ [ 1, 2 ] ]", "[ 3 ]"})},
    {"{ a: 1 }", "{ a: [] }", false, keys({"[ null ]"}), keys({"[ undefined ]"})},
    {"{ a: 1 }", "{ a: [] }", true, keys({}), keys({"[ undefined ]"})},
    {"{ a: 1, b: 1 }", "{ a: [ 1, 2 ], b: 5 }", false, keys({"[ 1, 5 ]", "[ 2, 5 ]"}),
     keys({"[ 1, 5 ]", "[ 2, 5 ]"})},
    {"{ a: 1, b: 1 }", "{ a: [], b: 5 }", false, keys({"[ undefined, 5 ]"}), keys({"[ undefined, 5 ]"})},
    {"{ a: 1, b: 1 }", "{ }", false, keys({"[ null, null ]"}), keys({"[ null, null ]"})},
    {"{ a: 1, b: 1 }", "{ }", true, keys({}), keys({})},
    {"{ a: 1, b: 1 }", "{ a: 1 }", true, keys({"[ 1, null ]"}), keys({"[ 1, null ]"})},

    // Parallel arrays, empty ones included.
    {"{ a: 1, b: 1 }", "{ a: [ 1 ], b: [ 2 ] }", false, error(10088, "cannot index parallel arrays [b] [a]"),
     error(10088, "cannot index parallel arrays [b] [a]")},
    {"{ a: 1, b: 1 }", "{ a: [], b: [] }", false, error(10088, "cannot index parallel arrays [b] [a]"),
     error(10088, "cannot index parallel arrays [b] [a]")},
    {"{ 'a.b.c': 1, 'a.d': 1 }", "{ a: { b: [ { c: 1 } ], d: [ 2 ] } }", false,
     error(10088, "cannot index parallel arrays [d] [b]"), error(10088, "cannot index parallel arrays [d] [b]")},

    // Nested paths through documents and arrays.
    {"{ a.b: 1 }", "{ a: { b: [ 1, 2 ] } }", false, keys({"[ 1 ]", "[ 2 ]"}), keys({"[ 1 ]", "[ 2 ]"})},
    {"{ a.b: 1 }", "{ a: 5 }", false, keys({"[ null ]"}), keys({"[ null ]"})},
    {"{ a.b: 1 }", "{ a: [ { b: 1 }, { b: 2 }, { c: 3 } ] }", false, keys({"[ 1 ]", "[ 2 ]", "[ null ]"}),
     keys({"[ 1 ]", "[ 2 ]", "[ null ]"})},
    {"{ a.b: 1 }", "{ a: [ { b: 1 }, { b: 2 }, { c: 3 } ] }", true, keys({"[ 1 ]", "[ 2 ]"}),
     keys({"[ 1 ]", "[ 2 ]"})},
    {"{ a.b: 1 }", "{ a: [ { b: 1 }, 5 ] }", false, keys({"[ 1 ]"}), keys({"[ 1 ]", "[ null ]"})},
    {"{ a.b: 1 }", "{ a: [] }", false, keys({"[ undefined ]"}), keys({"[ null ]"})},
    {"{ a.b: 1 }", "{ a: [] }", true, keys({"[ undefined ]"}), keys({})},
    {"{ a.b: 1 }", "{ a: [ { b: [] }, { b: 1 } ] }", false, keys({"[ 1 ]"}), keys({"[ 1 ]", "[ undefined ]"})},
    {"{ a.b: 1 }", "{ a: [ [ { b: 1 } ] ] }", false, keys({"[ null ]"}), keys({"[ null ]"})},
    {"{ a.b: 1, a.c: 1 }", "{ a: [ { b: 1, c: 2 }, { b: 3 } ] }", false, keys({"[ 1, 2 ]", "[ 3, null ]"}),
     keys({"[ 1, 2 ]", "[ 3, null ]"})},
    {"{ a: 1, a.b: 1 }", "{ a: [ { b: 1 } ] }", false, keys({"[ [ { b: 1 } ], 1 ]"}), keys({"[ { b: 1 }, 1 ]"})},
    {"{ a: 1, b.c: 1 }", "{ b: [ { x: 1 } ] }", true, keys({"[ null, null ]"}), keys({})},
    {"{ a.b: 1, a: 1 }", "{ a: [] }", false, keys({"[ undefined, [] ]"}), keys({"[ null, undefined ]"})},
    {"{ a: 1, a.b: 1 }", "{ a: [] }", false, keys({"[ undefined, null ]"}), keys({"[ undefined, null ]"})},

    // Positional paths.
    {"{ a.0: 1 }", "{ a: [ 5, 6 ] }", false, keys({"[ null ]"}), keys({"[ 5 ]"})},
    {"{ a.0: 1 }", "{ a: [ [ 1, 2 ], [ 3 ] ] }", false, keys({"[ null ]"}), keys({"[ [ 1, 2 ] ]"})},
    {"{ a.0.b: 1 }", "{ a: [ { b: 1 }, { b: 2 } ] }", false, keys({"[ null ]"}), keys({"[ 1 ]"})},
    {"{ a.0: 1 }", "{ a: [ { 0: 1 } ] }", false, keys({"[ 1 ]"}),
     error(16746,
           "Ambiguous field name found in array (do not use numeric field names in embedded elements in an "
           "array), field: '0' for array: { 0: { 0: 1 } }")},
};

TEST(BtreeKeyGeneratorTest, BothVersionsFollowTheirExpansionRules) {
    for (const KeyGenerationCase& c : kKeyGenerationCases) {
        checkCase(c, 0);
        checkCase(c, 1);
    }
}

// A failure leaves the keys of earlier array entries in the caller's set and
// adds no all-null key.
TEST(BtreeKeyGeneratorTest, ParallelArraysInALaterEntryKeepEarlierKeys) {
    const BSONObj pattern = shellDoc("{ a.b: 1, a.c: 1 }");
    // The first entry yields the key [ 1, 1 ]. The second holds arrays in both b and c, so the
    // expansion fails there, naming c, met later, before b.
    const BSONObj document = shellDoc("{ a: [ { b: 1, c: 1 }, { b: [ 1 ], c: [ 2 ] } ] }");
    for (int version : {0, 1}) {
        const auto generator = makeGenerator(version, pattern, false);
        KeySet actual;
        const auto thrown = unittest::thrownException([&] { generator->getKeys(document, &actual); });
        ASSERT_TRUE(thrown.has_value());
        EXPECT_EQ(10088, thrown->code);
        EXPECT_EQ("cannot index parallel arrays [c] [b]", thrown->message);
        EXPECT_EQ(std::vector<std::string>{keyOf("[ 1, 1 ]").toString()}, texts(actual));
    }
}

// The generator only adds: keys already in the set stay, and an equal key is
// stored once.
TEST(BtreeKeyGeneratorTest, GivesASingleKeyOnlyWithoutArraysOrDottedPaths) {
    // The last member tells whether the shortcut must answer. A plain value gives one key, and so
    // does a missing field, as null, unless the index is sparse and has no key for it. An array, a
    // dotted path or a second pattern field each rule the shortcut out.
    const struct {
        const char* pattern;
        const char* document;
        bool sparse;
        bool single;
    } cases[] = {
        {"{ a: 1 }", "{ a: 5 }", false, true},
        {"{ a: 1 }", "{ b: 5 }", false, true},
        {"{ a: 1 }", "{ b: 5 }", true, false},
        {"{ a: 1 }", "{ a: [ 5 ] }", false, false},
        {"{ a.b: 1 }", "{ a: { b: 5 } }", false, false},
        {"{ a: 1, b: 1 }", "{ a: 5, b: 6 }", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " " + c.document + (c.sparse ? " sparse" : ""));
        const BSONObj pattern = shellDoc(c.pattern);
        // Both versions must give the same answer, because the cases left to the shortcut involve
        // neither arrays nor positional paths, where their rules differ.
        for (int version = 0; version <= 1; ++version) {
            const auto generator = makeGenerator(version, pattern, c.sparse);
            BSONObj single;
            EXPECT_EQ(c.single, generator->getSingleKey(shellDoc(c.document), &single));
            // A refusal must leave the output untouched, hence still empty. A known key has one
            // element and is not empty, even when that element is null.
            EXPECT_EQ(c.single, !single.isEmpty());
            // The unbuilt value is the built key's one element.
            const BSONObj document = shellDoc(c.document);
            // This element may borrow the document's bytes, so the document is held in a local
            // that outlives the comparison.
            BSONElement value;
            EXPECT_EQ(c.single, generator->getSingleKeyValue(document, &value));
            if (c.single) {
                // The element can still carry its name from the document, so it is appended under
                // the empty name before it is compared with the built key.
                EXPECT_EQ(0, BSONObjBuilder().appendAs(value, "").obj().woCompare(single, BSONObj(), true));
            }
            expectWrittenKeyIsTheSingleKey(*generator, document);
        }
    }
}

TEST(BtreeKeyGeneratorTest, WritesTheSingleKeyOfEveryValueType) {
    const BSONObj pattern = shellDoc("{ _id: 1 }");
    const auto generator = makeGenerator(1, pattern, false);
    // Each field supplies one value to test; its name here is dropped when the value is appended
    // as _id below. The values vary in width, up to a 100-character string whose key takes 112
    // bytes.
    BSONObjBuilder values;
    values.append("0", 7);
    values.append("1", 7LL << 40);
    values.append("2", -2.5);
    values.append("3", OID("0123456789abcdef01234567"));
    values.append("4", "a string of some length");
    values.append("5", shellDoc("{ b: 1, c: 'x' }"));
    values.appendBool("6", true);
    values.appendNull("7");
    values.append("8", std::string(100, 's'));
    const BSONObj valueList = values.obj();
    for (BSONObjIterator i(valueList); i.hasMore();) {
        BSONObjBuilder document;
        document.appendAs(i.next(), "_id");
        // A second field follows _id so that a key taking in more than the indexed value would be
        // noticed.
        document.append("a", 1);
        expectWrittenKeyIsTheSingleKey(*generator, document.obj());
    }
}

// One generator shared by several threads, over keys of many sizes (which
// the size ring follows), gives each thread the keys a lone call gives.
TEST(BtreeKeyGeneratorTest, ThreadsSharingAGeneratorGetTheKeysOfALoneCall) {
    const BSONObj pattern = shellDoc("{ a: 1, b: 1 }");
    const auto generator = makeGenerator(1, pattern, false);
    std::vector<BSONObj> documents;
    std::vector<std::vector<std::string>> expected;
    for (int i = 0; i < 64; ++i) {
        // Strings of 0 to 441 characters give keys of 18 to 459 bytes. The 64 calls in this loop
        // also replace the ring's ten starting sizes of 512, so the threads begin with sizes of
        // real keys. The value of b ties each key to its document.
        documents.push_back(BSONObjBuilder().append("a", std::string(i * 7, 'x')).append("b", i).obj());
        KeySet set;
        generator->getKeys(documents.back(), &set);
        expected.push_back(texts(set));
    }
    constexpr int kThreads = 4;
    // The threads only count differences, and the test makes its one check after they have ended.
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes t while threads run. The
        // rest is captured by reference, which holds since every thread is joined before these
        // locals go away.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                for (size_t i = 0; i < documents.size(); ++i) {
                    // The threads start 13 documents apart, at 0, 13, 26 and 39, so they tend to
                    // build keys of different sizes at the same time. The modulo wraps the index,
                    // and each round still visits every document once.
                    const size_t d = (i + static_cast<size_t>(t) * 13) % documents.size();
                    KeySet set;
                    generator->getKeys(documents[d], &set);
                    if (texts(set) != expected[d])
                        mismatches.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(0, mismatches.load());
}

TEST(BtreeKeyGeneratorTest, AddsToTheCallersSet) {
    const BSONObj pattern = shellDoc("{ a: 1 }");
    const auto generator = makeGenerator(1, pattern, false);
    KeySet set;
    set.insert(keyOf("[ 7 ]"));
    // The array yields 7 and 8. The 7 equals the key already present, so the set ends with two
    // keys, not three.
    generator->getKeys(shellDoc("{ a: [ 7, 8 ] }"), &set);
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // inside the braces.
    EXPECT_EQ((std::vector<std::string>{keyOf("[ 7 ]").toString(), keyOf("[ 8 ]").toString()}), texts(set));
}

}  // namespace
}  // namespace telvo
