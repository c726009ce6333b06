/*
 * Checks Config on its own, without a run: each case completes a small JSON request, builds a
 * Config from it and looks at the fields or at the code of the thrown error. The map and reduce
 * texts are kept as source and not compiled, so empty functions suffice. The job counter is shared
 * by the whole process, so the first test compares with the value read just before each build and
 * not with fixed numbers.
 */
#include "telvo/db/commands/script/mr_config.h"

#include <gtest/gtest.h>

#include <string>

#include "telvo/bson/json.h"
#include "telvo/unittest/exception_code.h"

namespace telvo::mr {
namespace {

// The extra text is pasted in before the closing brace, so it has to be empty or start with a
// comma.
std::string configRequest(const std::string& extra) {
    return "{mapReduce: 'events', map: 'function() {}', reduce: 'function() {}'" + extra + "}";
}

TEST(MapReduceConfigTest, OutputOptionsAndScratchNames) {
    struct OutCase {
        const char* out;
        Config::OutputType type;
        const char* finalNamespace;
        const char* tempDatabase;  // null: no scratch collections
    };
    // The rows cover the plain string, its two spelled-out forms, another output database and
    // nonAtomic with both values. Scratch names follow the output database, so the stats row
    // expects them there and not in test.
    const OutCase cases[] = {
        {"'totals'", Config::REPLACE, "test.totals", "test"},
        {"{replace: 'totals'}", Config::REPLACE, "test.totals", "test"},
        {"{normal: 'totals'}", Config::REPLACE, "test.totals", "test"},
        {"{merge: 'totals', db: 'stats'}", Config::MERGE, "stats.totals", "stats"},
        {"{merge: 't', nonAtomic: false}", Config::MERGE, "test.t", "test"},
        {"{reduce: 't', nonAtomic: true}", Config::REDUCE, "test.t", "test"},
        {"{inline: 1}", Config::INMEMORY, "", nullptr},
    };
    for (const OutCase& c : cases) {
        SCOPED_TRACE(c.out);
        // Read before the build, since the constructor takes this value and leaves the counter one
        // higher. Another thread building a Config in between would upset the comparison.
        const unsigned job = Config::jobNumber.load();
        const Config config("test", fromjson(configRequest(", out: " + std::string(c.out))));
        EXPECT_EQ("test.events", config.ns);
        EXPECT_EQ(c.type, config.outputOptions.outType);
        EXPECT_EQ(c.finalNamespace, config.outputOptions.finalNamespace);
        if (c.tempDatabase) {
            const std::string temp = std::string(c.tempDatabase) + ".tmp.mr.events_" + std::to_string(job);
            EXPECT_EQ(temp, config.tempNamespace);
            EXPECT_EQ(temp + "_inc", config.incLong);
            EXPECT_EQ(job + 1, Config::jobNumber.load());
        } else {
            EXPECT_EQ("", config.tempNamespace);
            // Inline output must not spend a job number.
            EXPECT_EQ(job, Config::jobNumber.load());
        }
    }
}

TEST(MapReduceConfigTest, FieldsAndTheirDefaults) {
    // Explicit nulls have to act like missing fields.
    const Config plain("test", fromjson(configRequest(", out: {inline: 1}, finalize: null, query: null")));
    EXPECT_FALSE(plain.finalizer);
    EXPECT_EQ(0, plain.limit);
    EXPECT_TRUE(plain.filter.isEmpty());
    EXPECT_EQ(500000, plain.jsMaxKeys);
    EXPECT_EQ(512000, plain.maxInMemSize);
    // The value 1 is enough for jsMode, which takes any true value, whereas splitInfo accepts only
    // an integer of type NumberInt.
    const Config full(
        "test", fromjson(configRequest(", out: {inline: 1}, finalize: 'function(k, v) { return v; }', limit: 2.7,"
                                       " query: {a: 1}, sort: {b: 1}, scope: {x: 1}, mapparams: [1, 2], jsMode: 1,"
                                       " verbose: true, splitInfo: NumberInt(1048576)")));
    EXPECT_TRUE(full.finalizer);
    EXPECT_EQ(2, full.limit);
    EXPECT_TRUE(full.jsMode);
    EXPECT_TRUE(full.verbose);
    EXPECT_EQ(1048576, full.splitInfo);
    EXPECT_EQ(2, full.mapParams.nFields());
    EXPECT_EQ(fromjson("{a: 1}").toString(), full.filter.toString());
    EXPECT_EQ(fromjson("{b: 1}").toString(), full.sort.toString());
    EXPECT_EQ(0, Config("test", fromjson(configRequest(", out: {inline: 1}, limit: 'x'"))).limit);
}

TEST(MapReduceConfigTest, RefusedRequests) {
    // Each row has a single fault, so the code tells which check refused it. 13111 is the type
    // error of checkType, and 10062 comes from reading a finalize value that is not code.
    const struct {
        const char* extra;
        int code;
    } cases[] = {
        {", out: {inline: 1}, outType: null", 13602},
        {"", 13606},
        {", out: 5", 13606},
        {", out: {}", 13522},
        {", out: {sideways: 't'}", 13522},
        {", out: {merge: 5}", 13111},
        {", out: {merge: 't', db: 5}", 13111},
        {", out: {merge: 't', nonAtomic: 1}", 13111},
        {", out: {inline: 1, nonAtomic: true}", 15895},
        {", out: {replace: 't', nonAtomic: true}", 15895},
        {", out: {merge: 't'}, shardedFirstPass: true", 16054},
        {", out: {inline: 1}, query: 1", 13608},
        {", out: {inline: 1}, sort: 'b'", 13609},
        {", out: {inline: 1}, splitInfo: 1048576.0", 13111},
        {", out: {inline: 1}, finalize: 5", 10062},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        const auto thrown = unittest::thrownException([&] { Config("test", fromjson(configRequest(c.extra))); });
        // Stops the test here when nothing was thrown, because the next line reads through thrown.
        ASSERT_TRUE(thrown);
        EXPECT_EQ(c.code, thrown->code);
    }
    const auto unknown = unittest::thrownException([&] { Config("test", fromjson(configRequest(", out: {}"))); });
    ASSERT_TRUE(unknown);
    EXPECT_EQ("unknown out specifier []", unknown->message);
    // The input is named by a string, for inline output too.
    const auto badName = unittest::thrownException([&] {
        Config("test", fromjson("{mapReduce: 5, map: 'function() {}', reduce: 'function() {}', out: {inline: 1}}"));
    });
    ASSERT_TRUE(badName);
    EXPECT_EQ(13111, badName->code);
}

}  // namespace
}  // namespace telvo::mr
