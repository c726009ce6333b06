/*
 * Checks prefetching from two sides. The fixture tests run entries against real collections and
 * observe the effect only through the event counts in the server status, taken before and after
 * each prefetch. A separate randomized test compares the single-walk field reader with getField,
 * with a plain count of names and with the oplog's own position reader.
 */
#include "telvo/db/prefetch/prefetch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/db/repl/oplog/oplog.h"
#include "telvo/db/repl/replset/rs_view_test_support.h"
#include "telvo/unittest/global_initializers.h"

namespace telvo {
namespace {

// Sets up three collections that differ in what can be touched: "pf.c" has an _id index and one on
// a, "pf.noid" has no index, and "pf.capped" is capped, which rules out the document read.
class PrefetchTest : public unittest::CommandTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
        CommandTest::SetUp();
        DBDirectClient client(DirectPrivilege::kInternal);
        // The padding makes the document longer than two 4096-byte pages, so the page loop takes
        // more than one step.
        client.insert("pf.c", fromjson("{_id: 1, a: 1, pad: '" + std::string(10000, 'x') + "'}"));
        client.ensureIndex("pf.c", fromjson("{a: 1}"));
        run("{create: 'noid', autoIndexId: false}", "pf");
        client.insert("pf.noid", fromjson("{_id: 1}"));
        client.createCollection("pf.capped", 4096, true);
        client.insert("pf.capped", fromjson("{_id: 1}"));
    }

    // The events counted so far by "repl.preload.indexes" and
    // "repl.preload.docs".
    std::pair<long long, long long> preloads() {
        // Going through the command also checks that the timers are published under these metric
        // names.
        const BSONObj reply = run("{serverStatus: 1}", "admin");
        return {reply.getFieldByDottedPath("metrics.repl.preload.indexes.num").numberLong(),
                reply.getFieldByDottedPath("metrics.repl.preload.docs.num").numberLong()};
    }

    // The events one prefetch of the entry adds, in the index prefetch mode.
    std::pair<long long, long long> prefetched(int mode, const std::string& ns, const BSONObj& op) {
        replSet->setIndexPrefetchConfig(mode);
        // The counters only accumulate, so a case is judged by the difference, not by the absolute
        // value.
        const auto before = preloads();
        {
            // Supplies the current client's context, in which prefetchForOplogEntry looks for its
            // database; without it the call would return early. The block closes it before the
            // status is read again.
            Client::ReadContext ctx(ns);
            prefetchForOplogEntry(op);
        }
        const auto after = preloads();
        return {after.first - before.first, after.second - before.second};
    }

    unittest::ScopedReplSet replSet;
};

// The less obvious rows: an update selecting by {a: 1} touches both indexes but reads no document,
// since it has no _id; kPrefetchIdOnly on "pf.noid" still counts one event, while kPrefetchAll
// counts none there; and an "op" that is a number touches nothing.
TEST_F(PrefetchTest, EachModeTouchesItsIndexesAndUpdatesTheirDocument) {
    const struct Case {
        int mode;
        const char* ns;
        const char* entry;
        long long indexes;
        long long docs;
    } cases[] = {
        {kPrefetchAll, "pf.c", "{op: 'i', ns: 'pf.c', o: {_id: 2, a: 2}}", 2, 0},
        {kPrefetchAll, "pf.c", "{op: 'd', ns: 'pf.c', o: {_id: 1}}", 2, 0},
        {kPrefetchAll, "pf.c", "{op: 'db', ns: 'pf.c', o: {_id: 1}}", 2, 0},
        {kPrefetchAll, "pf.c", "{op: 'u', ns: 'pf.c', o2: {_id: 1}, o: {$set: {a: 3}}}", 2, 1},
        {kPrefetchAll, "pf.c", "{op: 'u', ns: 'pf.c', o2: {a: 1}, o: {$set: {a: 3}}}", 2, 0},
        {kPrefetchIdOnly, "pf.c", "{op: 'u', ns: 'pf.c', o2: {_id: 1}, o: {$set: {a: 3}}}", 1, 1},
        {kPrefetchNone, "pf.c", "{op: 'u', ns: 'pf.c', o2: {_id: 1}, o: {$set: {a: 3}}}", 0, 1},
        {kPrefetchAll, "pf.c", "{op: 'n', ns: 'pf.c', o: {_id: 1}}", 0, 0},
        {kPrefetchAll, "pf.c", "{op: 'c', ns: 'pf.$cmd', o: {drop: 'c'}}", 0, 0},
        {kPrefetchAll, "pf.c", "{op: 5, ns: 'pf.c', o: {_id: 1}}", 0, 0},
        {kPrefetchAll, "pf.missing", "{op: 'u', ns: 'pf.missing', o2: {_id: 1}, o: {}}", 0, 0},
        {kPrefetchIdOnly, "pf.noid", "{op: 'i', ns: 'pf.noid', o: {_id: 2}}", 1, 0},
        {kPrefetchAll, "pf.noid", "{op: 'i', ns: 'pf.noid', o: {_id: 2}}", 0, 0},
        {kPrefetchIdOnly, "pf.capped", "{op: 'u', ns: 'pf.capped', o2: {_id: 1}, o: {$set: {b: 1}}}", 1, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(std::make_pair(c.indexes, c.docs), prefetched(c.mode, c.ns, fromjson(c.entry)))
            << c.entry << " in mode " << c.mode;
    }
}

// The one walk finds the element getField finds for each of the eight
// names, and for "ts" and "h" the oplog write's own walk finds: the first of
// its name, wherever it lies and whatever its type, among names that share
// their first bytes with them; and tells whether one of them comes twice.
// Generated entries from a fixed seed; TELVO_LONG_DIFFERENTIAL runs more.
TEST(PrefetchEntryFieldsTest, EachFieldIsTheOneGetFieldFinds) {
    // Eight of these twenty names are read by the walk. The others share a first byte or a prefix
    // with them, or are empty, to exercise each branch of the name dispatch.
    const char* const names[] = {"op", "ns", "o", "o2", "v", "o3", "oo", "opx", "n", "nsx", "vv", "v2", "ts", "", "b",
                                 "bb", "h", "hh", "t", "tsx"};
    // Near misses ahead of the names, then generated entries.
    const char* const fixed[] = {"{opx: 'u', op: 'i'}", "{o3: 1, o: 2}", "{oo: 1, o2: 2}", "{nsx: 'a', ns: 'b'}",
                                 "{vv: 1, v: 2}", "{v2: 1}"};
    std::mt19937 random(20261231);
    const int entries = std::getenv("TELVO_LONG_DIFFERENTIAL") ? 200000 : 3000;
    for (int i = 0; i < static_cast<int>(std::size(fixed)) + entries; ++i) {
        BSONObjBuilder b;
        // Zero to eight fields, so empty entries occur, and so do entries in which a name repeats.
        const int fields = static_cast<int>(random() % 9);
        for (int f = 0; f < fields; ++f) {
            const char* const name = names[random() % std::size(names)];
            // Values are strings of zero to two characters, embedded objects or integers, so
            // elements differ in type and in size and the walk has to step over each kind.
            switch (random() % 3) {
                case 0: b.append(name, std::string(random() % 3, 'i')); break;
                case 1: b.append(name, BSONObjBuilder().append("_id", f).obj()); break;
                default: b.append(name, f); break;
            }
        }
        // The first six rounds use the fixed entries and discard the document just generated.
        const BSONObj entry = i < static_cast<int>(std::size(fixed)) ? fromjson(fixed[i]) : b.obj();
        // The elements in read point into entry, so entry has to stay alive for the rest of the
        // round.
        const PrefetchEntryFields read(entry);
        for (const auto& [name, field] : {std::pair{"op", &read.op}, std::pair{"ns", &read.ns},
                                          std::pair{"o", &read.o}, std::pair{"o2", &read.o2},
                                          std::pair{"v", &read.v}, std::pair{"b", &read.b},
                                          std::pair{"ts", &read.ts}, std::pair{"h", &read.h}}) {
            const BSONElement wanted = entry.getField(name);
            ASSERT_EQ(wanted.eoo(), field->eoo()) << name << " in " << entry;
            // Comparing addresses rather than contents makes sure that the very same element was
            // found: a later duplicate with an equal value would fail.
            if (!wanted.eoo())
                ASSERT_EQ(wanted.rawdata(), field->rawdata()) << name << " in " << entry;
        }
        // An independent count by full name. A repeated near miss such as "oo" must leave
        // namesRepeat false, hence the check against the set of the eight names.
        std::map<std::string, int> timesOf;
        for (BSONObjIterator it(entry); it.hasMore();)
            ++timesOf[it.next().fieldName()];
        const bool repeats = std::any_of(timesOf.begin(), timesOf.end(), [](const auto& named) {
            static const std::set<std::string> read = {"op", "ns", "o", "o2", "v", "b", "ts", "h"};
            return named.second > 1 && read.count(named.first) > 0;
        });
        ASSERT_EQ(repeats, read.namesRepeat) << entry;
        // Here addresses are compared for missing fields too, so both readers must represent an
        // absent element in the same way.
        const OplogPositionFields position(entry);
        ASSERT_EQ(position.ts.rawdata(), read.ts.rawdata()) << entry;
        ASSERT_EQ(position.h.rawdata(), read.h.rawdata()) << entry;
    }
}

TEST_F(PrefetchTest, NothingIsTouchedWithoutAReplicaSetObject) {
    // The pointer is cleared first because the view is then registered from what it holds, which
    // is null.
    theReplSet = nullptr;
    registerReplSetView(theReplSet.load());
    const auto before = preloads();
    {
        Client::ReadContext ctx("pf.c");
        // With a replica-set object in mode kPrefetchAll this same entry counts two index events.
        // An insert reads no stored document in any mode, so it is the index count that could move
        // here.
        prefetchForOplogEntry(fromjson("{op: 'i', ns: 'pf.c', o: {_id: 2, a: 2}}"));
    }
    EXPECT_EQ(before, preloads());
}

}  // namespace
}  // namespace telvo
