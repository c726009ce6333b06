#include "telvo/db/catalog/write_listeners.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/write_listener_test_support.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/differential_cases.h"
#include "telvo/unittest/exception_code.h"

namespace telvo {
namespace {

std::vector<std::string> calls;

// Notes its name for every write it is told; throws instead when asked to.
struct NamedListener : WriteListener {
    explicit NamedListener(std::string listenerName, bool throws = false)
        : name(std::move(listenerName)), refuses(throws) {}
    void onWrite(const WriteEvent& write) override {
        calls.push_back(name + " " + writeOpName(write.op));
        if (refuses)
            uassertFailed(13312, "refused");
    }
    const std::string name;
    const bool refuses;
};

class WriteListenersTest : public ::testing::Test {
protected:
    void SetUp() override {
        calls.clear();
    }
    void TearDown() override {
        for (NamedListener* listener : {&oplog, &oplogToo, &dbHash, &userCache, &storedFunctions})
            removeWriteListener(listener);
    }

    NamedListener oplog{"oplog"};
    NamedListener oplogToo{"oplogToo"};
    NamedListener dbHash{"dbHash"};
    NamedListener userCache{"userCache"};
    NamedListener storedFunctions{"storedFunctions"};
};

TEST_F(WriteListenersTest, RefusingListenersRunFirstThenObserversEachInTheOrderTheyWereAdded) {
    addObservingWriteListener(&storedFunctions);
    addObservingWriteListener(&userCache);
    addRefusingWriteListener(&oplog);
    addObservingWriteListener(&dbHash);
    addRefusingWriteListener(&oplogToo);
    logOp(WriteOpType::kInsert, "test.c", DOC("_id" << 1));
    EXPECT_EQ(calls,
              (std::vector<std::string>{"oplog i", "oplogToo i", "storedFunctions i", "userCache i", "dbHash i"}));

    removeWriteListener(&oplog);
    calls.clear();
    logOp(WriteOpType::kDelete, "test.c", DOC("_id" << 1));
    EXPECT_EQ(calls, (std::vector<std::string>{"oplogToo d", "storedFunctions d", "userCache d", "dbHash d"}));
}

TEST_F(WriteListenersTest, AThrowingListenerEndsTheReportAndTheWriteSeesItsError) {
    NamedListener refusing("refusing", true);
    addObservingWriteListener(&userCache);
    addRefusingWriteListener(&refusing);
    const auto thrown = unittest::thrownException([] { logOp(WriteOpType::kInsert, "test.c", DOC("_id" << 1)); });
    removeWriteListener(&refusing);
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->code, 13312);
    EXPECT_EQ(calls, std::vector<std::string>{"refusing i"});
}

// A write's undo runs when a listener that may refuse writes refuses it,
// before the refusal reaches the write; an observer's refusal keeps the
// write, as does a write reported without an undo; an accepted write is
// never undone. Only the listeners that may refuse are asked in advance.
TEST_F(WriteListenersTest, AnUndoRunsOnlyWhenARefusingListenerRefusesTheWrite) {
    struct Checking : NamedListener {
        using NamedListener::NamedListener;
        void checkAccepts(WriteOpType op, const char* ns) const override {
            calls.push_back(name + " checks " + writeOpName(op) + " " + ns);
        }
    };
    Checking refusingOplog("oplog", true);
    Checking refusingLater("userCache", true);
    const struct Case {
        NamedListener* refusing;
        NamedListener* observer;
        bool withUndo;
        bool undone;
    } cases[] = {
        {&refusingOplog, &userCache, true, true},
        {&refusingOplog, &userCache, false, false},
        {&oplog, &refusingLater, true, false},
        {&oplog, &userCache, true, false},
    };
    for (const Case& c : cases) {
        calls.clear();
        addRefusingWriteListener(c.refusing);
        addObservingWriteListener(c.observer);
        checkWriteListenersAccept(WriteOpType::kUpdate, "test.c");
        const WriteUndoBy undo([] { calls.push_back("undone"); });
        const BSONObj selection = DOC("_id" << 1);
        const auto thrown = unittest::thrownException([&] {
            logOp(WriteOpType::kUpdate, "test.c", DOC("$set" << DOC("a" << 1)), &selection, std::nullopt, false,
                  nullptr, c.withUndo ? &undo : nullptr);
        });
        removeWriteListener(c.refusing);
        removeWriteListener(c.observer);
        const bool refused = c.refusing->refuses || c.observer->refuses;
        EXPECT_EQ(refused, thrown.has_value());
        std::vector<std::string> expected;
        if (c.refusing == &refusingOplog)
            expected.push_back("oplog checks u test.c");
        expected.push_back(c.refusing->name + " u");
        if (c.undone)
            expected.push_back("undone");
        if (!c.refusing->refuses)
            expected.push_back(c.observer->name + " u");
        EXPECT_EQ(expected, calls);
    }
}

// Writes reported on several threads while a listener comes and goes: each
// report walks a whole list, the one before a change or the one after it.
TEST(WriteListenersConcurrencyTest, ReportsRunWhileListenersAreAddedAndRemoved) {
    struct Counting : WriteListener {
        void onWrite(const WriteEvent&) override {
            told.fetch_add(1);
        }
        std::atomic<long long> told{0};
    };
    Counting steady;
    Counting coming;
    addRefusingWriteListener(&steady);
    constexpr int kThreads = 4;
    constexpr int kWritesEach = 2000;
    const BSONObj written = DOC("_id" << 1);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&] {
            for (int i = 0; i < kWritesEach; ++i)
                logOp(WriteOpType::kInsert, "test.c", written);
        });
    for (int i = 0; i < 200; ++i) {
        addObservingWriteListener(&coming);
        removeWriteListener(&coming);
    }
    for (std::thread& writer : writers)
        writer.join();
    removeWriteListener(&steady);
    EXPECT_EQ(steady.told.load(), kThreads * kWritesEach);
    EXPECT_LE(coming.told.load(), kThreads * kWritesEach);
}

// Every part of a write reaches the listener as it was reported.
TEST_F(WriteListenersTest, TheListenerIsToldTheWholeWrite) {
    const unittest::ScopedWriteListener<unittest::RecordingWriteListener> recording;
    const BSONObj update = DOC("$set" << DOC("a" << 1));
    const BSONObj selection = DOC("_id" << 4);
    const BSONObj after = DOC("_id" << 4 << "a" << 1);
    const bool upsert = false;
    logOp(WriteOpType::kUpdate, "test.c", update, &selection, upsert, true, &after);
    logOp(WriteOpType::kCommand, "test.$cmd",
          DOC("drop"
              << "c"));
    ASSERT_EQ(recording->entries.size(), 2u);
    const unittest::RecordingWriteListener::Entry& updated = recording->entries[0];
    EXPECT_EQ(updated.op, "u");
    EXPECT_EQ(updated.ns, "test.c");
    EXPECT_EQ(updated.obj.toString(), update.toString());
    EXPECT_EQ(updated.o2.toString(), selection.toString());
    EXPECT_EQ(updated.b, std::optional<bool>(false));
    EXPECT_TRUE(updated.fromMigrate);
    EXPECT_EQ(updated.fullObj.toString(), after.toString());
    const unittest::RecordingWriteListener::Entry& command = recording->entries[1];
    EXPECT_FALSE(command.hasO2);
    EXPECT_FALSE(command.b);
    EXPECT_FALSE(command.fromMigrate);
    EXPECT_TRUE(command.fullObj.isEmpty());
}

// A write is read when any listener reads it, and then every listener is
// told of it.
TEST_F(WriteListenersTest, AWriteIsReadWhenAnyListenerReadsIt) {
    EXPECT_FALSE(writeListenersRead(WriteOpType::kUpdate, "test.c"));
    const unittest::ScopedWriteListener<unittest::RecordingWriteListener> selective;
    selective->readNs = "test.read";
    EXPECT_TRUE(writeListenersRead(WriteOpType::kUpdate, "test.read"));
    EXPECT_FALSE(writeListenersRead(WriteOpType::kUpdate, "test.c"));
    addObservingWriteListener(&userCache);
    EXPECT_TRUE(writeListenersRead(WriteOpType::kUpdate, "test.c"));
    logOp(WriteOpType::kUpdate, "test.c", DOC("$set" << DOC("a" << 1)));
    EXPECT_EQ(calls, std::vector<std::string>{"userCache u"});
    ASSERT_EQ(selective->entries.size(), 1u);
    EXPECT_EQ(selective->entries[0].ns, "test.c");
}

// Notes its name and the namespace of every write it is told; reads the
// document writes to the namespaces that begin with its prefix only, and
// answers readsWrite with reads, whatever the namespace.
struct PrefixListener : WriteListener {
    PrefixListener(std::string listenerName, std::string readPrefix)
        : name(std::move(listenerName)), prefix(std::move(readPrefix)) {}
    bool readsDocumentWritesTo(const char* ns) const override {
        return std::string(ns).starts_with(prefix);
    }
    bool readsWrite(WriteOpType op, const char* ns) const override {
        (void)op;
        (void)ns;
        return reads;
    }
    void onWrite(const WriteEvent& write) override {
        calls.push_back(name + " " + writeOpName(write.op) + " " + write.ns);
        if (alsoWrites && std::strcmp(write.ns, alsoWrites) != 0)
            logInsert(nullptr, DiskLoc(), alsoWrites, write.obj);
    }
    const std::string name;
    const std::string prefix;
    bool reads = true;
    // A namespace this listener inserts into when it is told of a write.
    const char* alsoWrites = nullptr;
};

// Listeners of both lists, added by turns, some reading each namespace,
// asked and told of writes to namespaces in turn: the listeners that read a
// namespace are told of its document writes in their order and asked about
// them, and no others.
TEST_F(WriteListenersTest, DocumentWritesReachTheListenersThatReadTheirNamespace) {
    const char* const prefixes[] = {"", "test.", "admin.", "none."};
    // Whether the i-th listener, modulo 5, may refuse writes.
    const bool mayRefuse[] = {false, true, false, false, false};
    const BSONObj doc = DOC("_id" << 1);
    for (const int count : {0, 3, 12}) {
        std::vector<std::unique_ptr<PrefixListener>> listeners;
        for (int i = 0; i < count; ++i) {
            const char* const prefix = prefixes[i % 4];
            listeners.push_back(std::make_unique<PrefixListener>("l" + std::to_string(i), prefix));
            if (mayRefuse[i % 5])
                addRefusingWriteListener(listeners.back().get());
            else
                addObservingWriteListener(listeners.back().get());
        }
        // The refusing listeners, then the observers, each in the order
        // they were added.
        std::vector<PrefixListener*> ordered;
        for (const bool refusing : {true, false}) {
            for (int i = 0; i < count; ++i) {
                if (mayRefuse[i % 5] == refusing)
                    ordered.push_back(listeners[static_cast<std::size_t>(i)].get());
            }
        }
        for (const char* ns : {"test.c", "admin.system.users", "test.c", "other.c", "other.c"}) {
            SCOPED_TRACE(std::to_string(count) + " " + ns);
            // What each operation's report tells, in order: a command
            // reaches every listener.
            const auto toldOf = [&](const std::string& op) {
                std::vector<std::string> told;
                for (const PrefixListener* listener : ordered) {
                    if (op == "c" || listener->readsDocumentWritesTo(ns))
                        told.push_back(listener->name + " " + op + " " + ns);
                }
                return told;
            };
            const std::vector<std::string> expected = toldOf("i");
            calls.clear();
            logInsert(nullptr, DiskLoc(), ns, doc);
            EXPECT_EQ(calls, expected);
            for (const WriteOpType op : {WriteOpType::kUpdate, WriteOpType::kDelete, WriteOpType::kCommand}) {
                calls.clear();
                logOp(op, ns, doc);
                EXPECT_EQ(calls, toldOf(writeOpName(op))) << writeOpName(op);
            }
            EXPECT_EQ(writeListenersRead(WriteOpType::kUpdate, ns), !expected.empty());
            // Turned down by every listener that reads the namespace, a
            // write is not read: the others are not asked.
            for (const auto& listener : listeners)
                listener->reads = !listener->readsDocumentWritesTo(ns);
            EXPECT_FALSE(writeListenersRead(WriteOpType::kDelete, ns));
            for (const auto& listener : listeners)
                listener->reads = true;
        }
        for (const auto& listener : listeners)
            removeWriteListener(listener.get());
    }
}

// A listener added or removed between two writes to a namespace is asked
// and told as the registered listeners are at each write. A listener that
// inserts elsewhere when told of an insert has every listener told of its
// own insert, and the report it was told by goes on to the listeners after
// it.
TEST_F(WriteListenersTest, DocumentWritesFollowTheListenersRegisteredAtEachWrite) {
    PrefixListener reads("reads", "test.");
    PrefixListener readsNot("readsNot", "none.");
    addObservingWriteListener(&reads);
    addObservingWriteListener(&readsNot);
    const BSONObj doc = DOC("_id" << 1);
    logInsert(nullptr, DiskLoc(), "test.c", doc);
    EXPECT_EQ(calls, std::vector<std::string>{"reads i test.c"});
    EXPECT_TRUE(writeListenersRead(WriteOpType::kUpdate, "none.c"));
    EXPECT_FALSE(writeListenersRead(WriteOpType::kUpdate, "other.c"));

    calls.clear();
    addRefusingWriteListener(&oplog);
    logInsert(nullptr, DiskLoc(), "test.c", doc);
    EXPECT_EQ(calls, (std::vector<std::string>{"oplog i", "reads i test.c"}));

    calls.clear();
    removeWriteListener(&reads);
    EXPECT_TRUE(writeListenersRead(WriteOpType::kUpdate, "test.c"));  // the oplog writer's listener reads every write
    logInsert(nullptr, DiskLoc(), "test.c", doc);
    EXPECT_EQ(calls, std::vector<std::string>{"oplog i"});

    calls.clear();
    removeWriteListener(&oplog);
    PrefixListener writing("writing", "test.");
    writing.alsoWrites = "none.c";
    addRefusingWriteListener(&writing);
    addObservingWriteListener(&reads);
    logInsert(nullptr, DiskLoc(), "test.c", doc);
    EXPECT_EQ(calls, (std::vector<std::string>{"writing i test.c", "writing i none.c", "readsNot i none.c",
                                               "reads i none.c", "reads i test.c"}));
    removeWriteListener(&writing);
    removeWriteListener(&reads);
    removeWriteListener(&readsNot);
}


// A name as a test prints it: NUL as \0 and a run of one byte as its count.
std::string describedName(const std::string& name) {
    std::string described = "\"";
    for (std::size_t i = 0; i < name.size();) {
        std::size_t run = 1;
        while (i + run < name.size() && name[i + run] == name[i])
            ++run;
        const std::string byte = name[i] == '\0' ? "\\0" : std::string(1, name[i]);
        if (run > 3) {
            described += byte + "{" + std::to_string(run) + "}";
        } else {
            for (std::size_t k = 0; k < run; ++k)
                described += byte;
        }
        i += run;
    }
    return described + "\"";
}

// Writes to generated namespaces, asked about through the namespace's
// string and through its C string by turns, give the answer the C string
// alone decides: names of one length with other bytes, texts holding a NUL
// (short ones, and ones as long as a name may be whose C string is short),
// names as long as may be kept and one byte longer.
TEST_F(WriteListenersTest, AStringNamespaceIsAskedAboutAsItsCString) {
    PrefixListener tests("tests", "test.");
    PrefixListener admins("admins", "admin.");
    addRefusingWriteListener(&tests);
    addObservingWriteListener(&admins);
    const char* const prefixes[] = {"test.", "none.", "admin.", ""};
    const std::size_t bodySizes[] = {0, 1, 2, 3, 120, 121, 122, 123, 124};
    const WriteOpType ops[] = {WriteOpType::kUpdate, WriteOpType::kDelete, WriteOpType::kInsert, WriteOpType::kCommand};
    std::mt19937 random(68);
    const auto pick = [&](std::size_t count) { return static_cast<std::size_t>(random() % count); };
    const auto generatedName = [&] {
        std::string name = prefixes[pick(4)];
        const std::size_t bodySize = bodySizes[pick(9)];
        for (std::size_t i = 0; i < bodySize; ++i)
            name += "ab"[pick(2)];
        if (pick(4) == 0)
            name += '\0' + std::string(pick(2) == 0 ? 1 : 130, 'x');
        return name;
    };
    // Asked of every listener when the C string is too long to keep, and
    // then each reads it; else of the ones its prefix names.
    const auto isRead = [](WriteOpType op, const std::string& ns) {
        const std::string name = ns.c_str();
        return op == WriteOpType::kCommand || name.size() >= 128 || name.starts_with("test.") ||
               name.starts_with("admin.");
    };
    const BSONObj doc = DOC("_id" << 1);
    std::string before = "(none)";
    const int cases = unittest::differentialCases(3000);
    for (int i = 0; i < cases; ++i) {
        const std::string ns = generatedName();
        const WriteOpType op = ops[pick(4)];
        const bool expected = isRead(op, ns);
        const bool stringFirst = pick(2) == 0;
        const bool fromString = stringFirst ? writeListenersRead(op, ns) : false;
        const bool fromCString = writeListenersRead(op, ns.c_str());
        const bool fromStringAfter = stringFirst ? fromString : writeListenersRead(op, ns);
        ASSERT_TRUE(fromStringAfter == expected && fromCString == expected)
            << writeOpName(op) << " on " << describedName(ns) << " after " << before << ": expected " << expected
            << ", the string's answer " << fromStringAfter << ", the C string's " << fromCString
            << (stringFirst ? " (the string asked first)" : " (the C string asked first)");
        // An insert reported through either form is told to the same
        // listeners, with the same C string.
        std::vector<std::string> told[2];
        for (const bool throughString : {stringFirst, !stringFirst}) {
            calls.clear();
            if (throughString)
                logInsert(nullptr, DiskLoc(), ns, doc);
            else
                logInsert(nullptr, DiskLoc(), ns.c_str(), doc);
            told[throughString] = calls;
        }
        const std::string name = ns.c_str();
        std::vector<std::string> expectedTold;
        if (name.size() >= 128 || name.starts_with("test."))
            expectedTold.push_back("tests i " + name);
        if (name.size() >= 128 || name.starts_with("admin."))
            expectedTold.push_back("admins i " + name);
        ASSERT_TRUE(told[true] == expectedTold && told[false] == expectedTold)
            << "an insert to " << describedName(ns) << " after " << before << " told "
            << told[true].size() << " through the string, " << told[false].size() << " through the C string, "
            << expectedTold.size() << " expected";
        before = describedName(ns);
    }
    removeWriteListener(&tests);
    removeWriteListener(&admins);
}

}  // namespace
}  // namespace telvo
