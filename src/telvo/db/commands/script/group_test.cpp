/*
 * Tests the group command through whole command documents and their replies, and the numbering of
 * its keys on its own. The GroupTest cases insert documents, run a command and read retval, the
 * counts or the error; the two that interrupt an endless script then run a second group, which
 * must work as usual. GroupKeyNumbersTest needs no collection: it gives the same random keys to a
 * plain ordered map and to GroupKeyNumbers and expects the same numbers from both.
 */
#include "telvo/db/commands/script/group.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>
#include <string>

#include "telvo/db/commands/script/script_command_test_fixture.h"
#include "telvo/platform/environment.h"

namespace telvo {
namespace {

using GroupTest = unittest::ScriptCommandTest;

TEST_F(GroupTest, GroupsByKeyInOrderOfFirstAppearance) {
    insertAll("test.g", {"{a: 1}", "{a: 2}", "{a: 1}"});
    const BSONObj reply =
        run("{group: {ns: 'g', key: {a: 1}, initial: {c: 0}, $reduce: 'function(doc, out){ out.c++ }'}}");
    ASSERT_EQ(1.0, reply.getField("ok").numberDouble()) << reply.toString();
    // The groups are named by position: a: 1 is met first and becomes '0' with two documents, a: 2
    // becomes '1' with one.
    EXPECT_TRUE(sameValues("{'0': {a: 1, c: 2}, '1': {a: 2, c: 1}}", reply.getObjectField("retval")))
        << reply.toString();
    // The types are checked as well as the values: count, the documents grouped, is a double,
    // while keys, the distinct keys, is an int.
    EXPECT_EQ(NumberDouble, reply.getField("count").type());
    EXPECT_EQ(3.0, reply.getField("count").numberDouble());
    EXPECT_EQ(NumberInt, reply.getField("keys").type());
    EXPECT_EQ(2, reply.getField("keys").numberInt());
}

// The key's bytes may differ where the key does not: 1, 1.0 and
// NumberLong(1) (and 0 and -0.0) are one key, and a string is not a number.
void appendGeneratedKeyValue(BSONObjBuilder& key, const char* name, std::mt19937& random) {
    // Few values on purpose: one field can take only ten different ones (0, 1, 2, 1.5, 2.5, three
    // strings, null and NaN), so 200 keys mostly repeat, often in other bytes.
    const int value = static_cast<int>(random() % 3);
    switch (random() % 7) {
        case 0:
            key.append(name, value);
            break;
        case 1:
            key.append(name, static_cast<double>(value));
            break;
        case 2:
            key.append(name, static_cast<long long>(value));
            break;
        case 3:
            // Value 0 gives -0.0, equal to 0 but with other bytes; 1 and 2 give 1.5 and 2.5, which
            // equal none of the whole numbers.
            key.append(name, value == 0 ? -0.0 : value + 0.5);
            break;
        case 4:
            key.append(name, std::to_string(value));
            break;
        case 5:
            key.appendNull(name);
            break;
        default:
            // NaN is not equal to itself under ==, so this tests that both sides go by the key
            // order and not by number comparison.
            key.append(name, std::numeric_limits<double>::quiet_NaN());
            break;
    }
}

TEST(GroupKeyNumbersTest, NumbersKeysAsTheOrderedMapOfKeysDoes) {
    std::mt19937 random(20261220);
    // Setting the environment variable raises the rounds from 60 to 2000 for a longer run.
    const int rounds = platform::environmentVariable("TELVO_LONG_DIFFERENTIAL") ? 2000 : 60;
    for (int round = 0; round < rounds; ++round) {
        const int fields = 1 + static_cast<int>(random() % 2);
        std::map<BSONObj, int, GroupKeyLess> plain;
        GroupKeyNumbers indexed;
        // The indexed numbers are asked with views of one reused buffer, as
        // a run asks with the keys it builds there.
        BufBuilder reused;
        for (int i = 0; i < 200; ++i) {
            BSONObjBuilder builder;
            appendGeneratedKeyValue(builder, "a", random);
            // One time in eight the second field is named c instead of b. Field names count in the
            // key, so {a: 1, b: 1} and {a: 1, c: 1} must get different numbers.
            if (fields == 2)
                appendGeneratedKeyValue(builder, random() % 8 == 0 ? "c" : "b", random);
            const BSONObj key = builder.obj();
            // Looking the key up adds it with 0, so the size read next already counts it: the
            // first new key gets 1, the second 2. The indexed side below is numbered the same way.
            int& plainNumber = plain[key];
            if (plainNumber == 0)
                plainNumber = static_cast<int>(plain.size());
            // The buffer is overwritten for each key, so an implementation that kept a view of it
            // instead of a copy would find its stored keys changed and the numbers would drift
            // apart.
            reused.reset();
            reused.appendBuf(key.bytes(), static_cast<std::size_t>(key.objsize()));
            int& number = indexed.numberOf(BSONObj(reused.buf()));
            if (number == 0)
                number = static_cast<int>(indexed.size());
            ASSERT_EQ(plainNumber, number) << "round " << round << " key " << key.toString();
        }
        ASSERT_EQ(plain.size(), indexed.size());
    }
}

TEST_F(GroupTest, KeysEqualInValueAreOneGroupWhateverTheirBytes) {
    insertAll("test.g", {"{a: 1}", "{a: 1.0}", "{a: NumberLong(1)}", "{a: '1'}", "{a: 1}"});
    const BSONObj reply =
        run("{group: {ns: 'g', key: {a: 1}, initial: {c: 0}, $reduce: 'function(doc, out){ out.c++ }'}}");
    ASSERT_EQ(1.0, reply.getField("ok").numberDouble()) << reply.toString();
    // The three number forms and the repeated 1 make c: 4; the string '1' stays a group of its
    // own.
    EXPECT_TRUE(sameValues("{'0': {a: 1, c: 4}, '1': {a: '1', c: 1}}", reply.getObjectField("retval")))
        << reply.toString();
    EXPECT_EQ(2, reply.getField("keys").numberInt());
}

// One row of the table below. Exactly one of retval and error is set: the loop chooses its checks
// by retval alone and searches for error when retval is null, so a failing row needs its error
// text.
struct GroupCase {
    const char* spec;
    const char* retval;  // null: the command fails
    const char* error;   // a part of the error message
};

TEST_F(GroupTest, CommandDocumentCases) {
    // The values make each row's result tell its cause. {x: 1} matches two documents and {x: 2}
    // one, so c: 1 in the row with both cond and condition shows that cond was used. Document 2
    // has no a and falls under null.
    insertAll("test.g", {"{_id: 1, a: 1, x: 1}", "{_id: 2, x: 2}", "{_id: 3, a: 1, x: 1}"});
    // In the row with a nested initial state, the group a: 1 adds _id 1 and 3 to reach 4, and the
    // null group reaches 2. Were the inner object shared between the groups, both would end at 6.
    const GroupCase cases[] = {
        // A missing key field groups under null.
        {"{ns: 'g', key: {a: 1}, initial: {c: 0}, $reduce: 'function(d, o){ o.c++ }'}",
         "{'0': {a: 1, c: 2}, '1': {a: null, c: 1}}", nullptr},
        // A key of another type is ignored: one group without key fields.
        {"{ns: 'g', key: 'a', initial: {c: 0}, $reduce: 'function(d, o){ o.c++ }'}", "{'0': {c: 3}}", nullptr},
        // "cond" not an object: the query is used.
        {"{ns: 'g', cond: 5, query: {x: 1}, initial: {c: 0}, $reduce: 'function(d, o){ o.c++ }'}", "{'0': {c: 2}}",
         nullptr},
        {"{ns: 'g', cond: {x: 2}, condition: {x: 1}, initial: {c: 0}, $reduce: 'function(d, o){ o.c++ }'}",
         "{'0': {c: 1}}", nullptr},
        {"{ns: 'g', $keyf: 'function(d){ return {odd: d._id % 2} }', initial: {c: 0},"
         " $reduce: 'function(d, o){ o.c++ }'}",
         "{'0': {odd: 1, c: 2}, '1': {odd: 0, c: 1}}", nullptr},
        // Finalize returning nothing keeps the state; a value replaces it.
        {"{ns: 'g', initial: {c: 0}, $reduce: 'function(d, o){ o.c++ }', finalize: 'function(o){ o.d = 1 }'}",
         "{'0': {c: 3, d: 1}}", nullptr},
        {"{ns: 'g', initial: {c: 0}, $reduce: 'function(d, o){ o.c++ }', finalize: 'function(o){ return o.c }'}",
         "{'0': 3}", nullptr},
        // The initial state is copied per group, nested objects included.
        {"{ns: 'g', key: {a: 1}, initial: {s: {n: 0}}, $reduce: 'function(d, o){ o.s.n += d._id }'}",
         "{'0': {a: 1, s: {n: 4}}, '1': {a: null, s: {n: 2}}}", nullptr},
        {"{ns: 'none', initial: {c: 0}, $reduce: 'function(d, o){ o.c++ }'}", "{}", nullptr},
        {"{ns: 'g', $keyf: 'function(d){ return 5 }', initial: {}, $reduce: 'function(){}'}", nullptr,
         "return of $key has to be an object"},
        {"{ns: 'g', $keyf: 'function(d){ throw \"bad key\" }', initial: {}, $reduce: 'function(){}'}", nullptr,
         "bad key"},
        {"{ns: 'g', key: {a: 1}, $keyf: 'function(d){ return {} }', initial: {}, $reduce: 'function(){}'}", nullptr,
         "can't have key and $keyf"},
        {"{ns: 'g', initial: {}}", nullptr, "$reduce has to be set"},
        {"{ns: 'g', initial: 1, $reduce: 'function(){}'}", nullptr, "initial has to be an object"},
        {"{initial: {}, $reduce: 'function(){}'}", nullptr, "ns has to be set"},
        {"{ns: 'g', initial: {}, $reduce: 5}", nullptr, "not code"},
        {"{ns: 'g', initial: {}, $reduce: 'function(d, o){ throw \"reduce broke\" }'}", nullptr, "reduce broke"},
        {"{ns: 'g', initial: {}, $reduce: 'function(d, o){', finalize: 'x'}", nullptr, "$group reduce setup"},
    };
    for (const GroupCase& c : cases) {
        // Names the row's spec in a failure, since all rows share the same checks.
        SCOPED_TRACE(c.spec);
        const BSONObj reply = run("{group: " + std::string(c.spec) + "}");
        if (c.retval) {
            ASSERT_EQ(1.0, reply.getField("ok").numberDouble()) << reply.toString();
            EXPECT_TRUE(sameValues(c.retval, reply.getObjectField("retval"))) << reply.toString();
        } else {
            EXPECT_EQ(0.0, reply.getField("ok").numberDouble()) << reply.toString();
            // Only a part of the message is looked for, so text around it, such as a script
            // error's own wording, does not matter.
            EXPECT_NE(std::string::npos, reply.getField("errmsg").str().find(c.error)) << reply.toString();
        }
    }
}

TEST_F(GroupTest, ReduceWithScopeSeesItsGlobals) {
    insertAll("test.g", {"{a: 1}", "{a: 1}"});
    BSONObjBuilder spec;
    spec.append("ns", "g");
    spec.append("initial", fromjson("{c: 0}"));
    // k is defined nowhere but in the scope sent with the function. Two documents each add 5,
    // which gives 10; without the scope the reduce would fail on an unknown name.
    spec.appendCodeWScope("$reduce", "function(d, o){ o.c += k }", fromjson("{k: 5}"));
    BSONObjBuilder cmd;
    cmd.append("group", spec.obj());
    const BSONObj reply = run(cmd.obj());
    EXPECT_TRUE(sameValues("{'0': {c: 10}}", reply.getObjectField("retval"))) << reply.toString();
}

TEST_F(GroupTest, AtMostTwentyThousandKeys) {
    // The values 0 to 19999 fill the limit exactly, which must still succeed.
    for (int i = 0; i < kGroupMaxKeys; ++i)
        client.insert("test.many", BSONObjBuilder().append("a", i).obj());
    const char* const spec = "{group: {ns: 'many', key: {a: 1}, initial: {}, $reduce: 'function(){}'}}";
    const BSONObj full = run(spec);
    // Only the error message is printed on failure, as the full reply may hold 20000 groups.
    ASSERT_EQ(1.0, full.getField("ok").numberDouble()) << full.getField("errmsg").str();
    EXPECT_EQ(kGroupMaxKeys, full.getField("keys").numberInt());
    // 20000 is a value not inserted before, so it is the one key too many, and the same command
    // must now fail.
    client.insert("test.many", BSONObjBuilder().append("a", kGroupMaxKeys).obj());
    const BSONObj over = run(spec);
    EXPECT_EQ(0.0, over.getField("ok").numberDouble());
    EXPECT_EQ(17203, over.getField("code").numberInt()) << over.toString();
}

TEST_F(GroupTest, AnEndlessReduceEndsAtTheOperationsTimeLimit) {
    insertAll("test.g", {"{a: 1}"});
    const BSONObj reply =
        run(fromjson("{group: {ns: 'g', initial: {}, $reduce: 'function(){ while (true) {} }'}, maxTimeMS: 50}"));
    EXPECT_EQ(0.0, reply.getField("ok").numberDouble()) << reply.toString();
    // The scope's pool is still usable afterwards.
    const BSONObj after = run("{group: {ns: 'g', initial: {c: 0}, $reduce: 'function(doc, out){ out.c++ }'}}");
    EXPECT_TRUE(sameValues("{'0': {c: 1}}", after.getObjectField("retval"))) << after.toString();
}

TEST_F(GroupTest, AKilledGroupFailsAndTheProcessGoesOn) {
    insertAll("test.g", {"{a: 1}"});
    // This command sets no maxTimeMS, so the end of the loop has to come from the kill.
    const BSONObj reply = runKilled("{group: {ns: 'g', initial: {}, $reduce: 'function(){ while (true) {} }'}}");
    EXPECT_EQ(0.0, reply.getField("ok").numberDouble()) << reply.toString();
    // The next run must neither inherit the kill nor see state left by the broken one: its single
    // document counts to 1 from a fresh initial state.
    const BSONObj after = run("{group: {ns: 'g', initial: {c: 0}, $reduce: 'function(doc, out){ out.c++ }'}}");
    EXPECT_TRUE(sameValues("{'0': {c: 1}}", after.getObjectField("retval"))) << after.toString();
}

TEST_F(GroupTest, WithoutTheScriptEngineGroupIsRefused) {
    // The engine pointer is global to the process, so it is kept aside here and put back right
    // after the command for the tests that follow.
    ScriptEngine* const engine = std::exchange(globalScriptEngine, nullptr);
    const BSONObj reply = run(fromjson("{group: {ns: 'g', initial: {}, $reduce: 'function(){}'}}"));
    globalScriptEngine = engine;
    EXPECT_EQ("server-side JavaScript execution is disabled", reply.getField("errmsg").str());
}

}  // namespace
}  // namespace telvo
