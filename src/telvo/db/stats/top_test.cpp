#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/stats/top.h"
#include "telvo/unittest/log_capture.h"

namespace telvo {
namespace {

BSONObj usageOf(const Top& top) {
    BSONObjBuilder b;
    top.append(b);
    return b.obj();
}

TEST(TopTest, RecordsByLockAndOperationKind) {
    Top top;
    top.record("test.c", 2004, -1, 150, false);
    top.record("?x", 2004, -1, 150, false);
    top.record("test.c", 2002, 0, 10, false);
    const BSONObj all = usageOf(top);
    const BSONObj usage = all.getObjectField("test.c");
    EXPECT_EQ("{ time: 160, count: 2 }", usage.getObjectField("total").toString());
    EXPECT_EQ("{ time: 150, count: 1 }", usage.getObjectField("readLock").toString());
    EXPECT_EQ("{ time: 0, count: 0 }", usage.getObjectField("writeLock").toString());
    EXPECT_EQ("{ time: 150, count: 1 }", usage.getObjectField("queries").toString());
    EXPECT_EQ("{ time: 10, count: 1 }", usage.getObjectField("insert").toString());
    EXPECT_EQ(2, top.globalUsage().total.count);
    EXPECT_EQ(1u, usageOf(top).nFields());
}

TEST(TopTest, ADroppedNamespaceSkipsItsFirstCommandOnly) {
    Top top;
    top.record("test.c", 2004, 1, 5, true);
    top.dropNamespace("test.c");
    EXPECT_TRUE(usageOf(top).isEmpty());
    top.record("test.c", 2004, 1, 5, true);
    EXPECT_TRUE(usageOf(top).isEmpty());
    top.record("test.c", 2004, 1, 5, true);
    const BSONObj recreated = usageOf(top);
    EXPECT_EQ(1, recreated.getObjectField("test.c").getObjectField("commands").getField("count").numberInt());
    // An update does not clear the pending name.
    top.dropNamespace("test.d");
    top.record("test.d", 2001, 1, 5, false);
    top.record("test.d", 2004, 1, 5, true);
    const BSONObj afterUpdate = usageOf(top);
    EXPECT_EQ(0, afterUpdate.getObjectField("test.d").getObjectField("commands").getField("count").numberInt());
    EXPECT_EQ(1, afterUpdate.getObjectField("test.d").getObjectField("update").getField("count").numberInt());
}

TEST(TopTest, UnexpectedOperationsAreLoggedAndCountedInTotalOnly) {
    Top top;
    unittest::LogCapture logs;
    top.record("a.b", 1000, 1, 1, false);
    top.record("a.b", 0, 1, 1, false);
    top.record("a.b", 3000, 1, 1, false);
    // Once for the namespace's usage and once for the process totals.
    EXPECT_EQ(2, logs.count("unexpected op in Top::record: 1000"));
    EXPECT_EQ(2, logs.count("unknown op in Top::record: 3000"));
    EXPECT_EQ(0, logs.count("op in Top::record: 0"));
    const BSONObj all = usageOf(top);
    const BSONObj usage = all.getObjectField("a.b");
    EXPECT_EQ(3, usage.getObjectField("total").getField("count").numberInt());
    EXPECT_EQ(3, usage.getObjectField("writeLock").getField("count").numberInt());
}

TEST(TopTest, NamespacesAreListedInByteOrderAndSurviveGrowth) {
    Top top;
    const char* names[] = {"b.a", "a.b2", "a.x", "A.x", "a.b"};
    for (const char* name : names)
        top.record(name, 2002, 1, 1, false);
    for (int i = 0; i < 200; ++i)
        top.record("grow." + std::to_string(i), 2002, 1, 1, false);
    std::vector<std::string> order;
    const BSONObj usage = usageOf(top);
    BSONObjIterator it(usage);
    while (it.hasMore())
        order.push_back(it.next().fieldName());
    ASSERT_EQ(205u, order.size());
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_EQ("A.x", order[0]);
    EXPECT_EQ("a.b", order[1]);
    EXPECT_EQ("a.b2", order[2]);
    Top::UsageTable copy;
    top.cloneUsage(copy);
    EXPECT_EQ(205u, copy.size());
}

// Generated runs of operations on a few dozen namespaces (more than the
// table's first slots hold), with drops among them, against a map from name
// to usage looked up for every operation: after every step the table holds
// the map's names with the map's numbers, whichever entry the last
// operation went to.
TEST(TopTest, GeneratedOperationsAndDropsAgreeWithAMapLookedUpEachTime) {
    using TimeCount = Top::TimeCount;
    using Usage = Top::CollectionUsage;
    struct Kind {
        int op;
        bool command;
        TimeCount Usage::*field;
    };
    const Kind kinds[] = {
        {2001, false, &Usage::update}, {2002, false, &Usage::insert},   {2004, false, &Usage::queries},
        {2004, true, &Usage::commands}, {2005, false, &Usage::getmore}, {2006, false, &Usage::remove},
    };
    const auto same = [](const TimeCount& a, const TimeCount& b) { return a.time == b.time && a.count == b.count; };

    // Runs on one namespace, now and then another of forty; in the second
    // and third shapes every other operation (or one in three) goes to a
    // partner namespace, as a write and its oplog entry do, and the partner
    // itself is dropped now and then. The names of the fourth shape are
    // several words long and those of one length differ only in their last
    // bytes. The others go round a fixed number of names by turns, as a
    // batch of oplog entries over several collections does: fewer names
    // than the entries remembered, as many, and more.
    struct Shape {
        unsigned seed;
        int partnerEvery;
        const char* prefix;
        int byTurns;
    };
    for (const Shape& shape :
         {Shape{7, 0, "db.c", 0}, Shape{11, 2, "db.c", 0}, Shape{13, 3, "db.c", 0},
          Shape{17, 2, "db.collection.with.a.long.name.", 0}, Shape{19, 0, "db.c", 8}, Shape{23, 2, "db.c", 15},
          Shape{29, 0, "db.c", 16}, Shape{31, 0, "db.collection.with.a.long.name.", 17}}) {
        Top top;
        std::map<std::string, Usage> expected;
        std::string pendingDropped;
        std::mt19937 random(shape.seed);
        std::string current = shape.prefix + std::string("0");
        for (int step = 0; step < 4000; ++step) {
            if (shape.byTurns != 0)
                current = shape.prefix + std::to_string(step % shape.byTurns);
            else if (random() % 4 == 0)
                current = shape.prefix + std::to_string(random() % 40);
            const bool toPartner = shape.partnerEvery != 0 && step % shape.partnerEvery == 0;
            const std::string ns = toPartner ? "local.oplog.$main" : current;
            if (random() % 50 == 0) {
                top.dropNamespace(ns);
                expected.erase(ns);
                pendingDropped = ns;
                continue;
            }
            const Kind& kind = kinds[random() % 6];
            const int lockType = static_cast<int>(random() % 3) - 1;
            const long long micros = random() % 1000;
            top.record(ns, kind.op, lockType, micros, kind.command);
            if ((kind.command || kind.op == 2004) && ns == pendingDropped) {
                pendingDropped.clear();
            } else {
                Usage& usage = expected[ns];
                usage.total.inc(micros);
                if (lockType != 0)
                    (lockType > 0 ? usage.writeLock : usage.readLock).inc(micros);
                (usage.*kind.field).inc(micros);
            }

            Top::UsageTable table;
            top.cloneUsage(table);
            ASSERT_EQ(table.size(), expected.size()) << "seed " << shape.seed << " step " << step;
            for (const auto& [name, usage] : expected) {
                const auto found = table.find(name);
                ASSERT_TRUE(found != table.end()) << "seed " << shape.seed << " step " << step << ": " << name;
                const Usage& held = found->second;
                for (TimeCount Usage::*field : {&Usage::total, &Usage::readLock, &Usage::writeLock, &Usage::queries,
                                                &Usage::getmore, &Usage::insert, &Usage::update, &Usage::remove,
                                                &Usage::commands})
                    ASSERT_TRUE(same(held.*field, usage.*field))
                        << "seed " << shape.seed << " step " << step << ": " << name;
            }
        }
    }
}

// The recorder registered at start-up, to which every finished operation
// reports, counts in the process's Top what record counts in a Top of its
// own: generated reports over a few namespaces, one of them never recorded,
// of every lock kind, operation kind (unexpected ones among them) and
// command flag. After each report the process's entries, less what they held
// before the test, are the other Top's.
TEST(TopTest, TheRegisteredRecorderCountsAsRecordDoes) {
    using TimeCount = Top::TimeCount;
    using Usage = Top::CollectionUsage;
    const FinishedOperationRecorder registered = setFinishedOperationRecorder(nullptr);
    setFinishedOperationRecorder(registered);
    ASSERT_TRUE(registered != nullptr);

    unittest::LogCapture logs;
    const int ops[] = {0, 1, 1000, 2001, 2002, 2004, 2005, 2006, 2007, 3000};
    const std::string names[] = {"recorder.a", "recorder.bb", "recorder.collection.with.a.long.name", "?recorder.c"};
    const TimeCount Usage::*const counters[] = {&Usage::total,   &Usage::readLock, &Usage::writeLock,
                                                &Usage::queries, &Usage::getmore,  &Usage::insert,
                                                &Usage::update,  &Usage::remove,   &Usage::commands};
    Top::UsageTable before;
    globalTop.cloneUsage(before);
    const auto heldBefore = [&](const std::string& name) {
        const auto found = before.find(name);
        return found == before.end() ? Usage() : found->second;
    };

    Top plain;
    std::mt19937 random(37);
    for (int step = 0; step < 2000; ++step) {
        const std::string& ns = names[random() % std::size(names)];
        const int op = ops[random() % std::size(ops)];
        const int lockType = static_cast<int>(random() % 3) - 1;
        const long long micros = random() % 1000;
        const bool command = random() % 2 == 0;
        registered(ns, op, lockType, micros, command);
        plain.record(ns, op, lockType, micros, command);

        Top::UsageTable held;
        Top::UsageTable expected;
        globalTop.cloneUsage(held);
        plain.cloneUsage(expected);
        for (const std::string& name : names) {
            const auto found = held.find(name);
            const auto wanted = expected.find(name);
            const Usage start = heldBefore(name);
            const Usage none;
            const Usage& now = found == held.end() ? start : found->second;
            const Usage& plainNow = wanted == expected.end() ? none : wanted->second;
            for (std::size_t i = 0; i < std::size(counters); ++i) {
                const TimeCount& got = now.*counters[i];
                const TimeCount& had = start.*counters[i];
                const TimeCount& want = plainNow.*counters[i];
                ASSERT_TRUE(got.time - had.time == want.time && got.count - had.count == want.count)
                    << "step " << step << ": " << ns << " op " << op << " lock " << lockType << " micros " << micros
                    << " command " << command << "; counter " << i << " of " << name;
            }
        }
    }
}

TEST(TopTest, CountsAreCompactNumbers) {
    Top top;
    top.record("a.b", 2002, 1, (1LL << 30) - 1, false);
    top.record("a.c", 2002, 1, 1LL << 30, false);
    const BSONObj usage = usageOf(top);
    EXPECT_EQ(NumberInt, usage.getObjectField("a.b").getObjectField("total").getField("time").type());
    EXPECT_EQ(NumberDouble, usage.getObjectField("a.c").getObjectField("total").getField("time").type());
}

}  // namespace
}  // namespace telvo
