// Every write path reports each write once to the write listeners, in the
// listeners' order, and the oplog writer's refusal fails the write.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/db/catalog/write_listener_test_support.h"
#include "telvo/db/commands/write_commands_test_support.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

// What the listeners below heard, one line each: the listener's name, the
// operation and the namespace.
std::vector<std::string>& heard() {
    // One list shared by the listeners and tests of this program, which is why SetUp empties it.
    static std::vector<std::string> lines;
    return lines;
}

// The letter is a template argument, so two listeners are distinct types and their lines can be
// told apart.
template <char kName>
struct NotingListener : WriteListener {
    void onWrite(const WriteEvent& write) override {
        heard().push_back(std::string(1, kName) + " " + writeOpName(write.op) + " " + write.ns);
    }
};

// Refuses every write, as an oplog writer that may not write does.
struct RefusingListener : WriteListener {
    void onWrite(const WriteEvent&) override {
        // Throws, so the refusal reaches the write path as an exception out of onWrite.
        uassertFailed(kRefusalCode, "oplog refused the write");
    }
    static constexpr int kRefusalCode = 13312;
};

class WriteReportsTest : public unittest::WriteCommandTest {
protected:
    void SetUp() override {
        WriteCommandTest::SetUp();
        // Cleared after the base set-up, so that writes made there, if heard, are dropped too.
        heard().clear();
    }
};

TEST_F(WriteReportsTest, EachWriteReachesEveryListenerOnceTheOplogWriterFirst) {
    // Added last, run first.
    const unittest::ScopedWriteListener<NotingListener<'m'>> migration(unittest::WriteListenerList::kObserves);
    // Registered as kMayRefuse, which puts it ahead of the kObserves listener whatever the order
    // of registration.
    const unittest::ScopedWriteListener<NotingListener<'o'>> oplog(unittest::WriteListenerList::kMayRefuse);
    DBDirectClient client(DirectPrivilege::kSession);
    const struct {
        const char* what;
        std::function<void()> write;
        const char* op;
        const char* ns;
    } cases[] = {
        {"insert", [&] { client.insert("test.c", fromjson("{_id: 1}")); }, "i", "test.c"},
        {"update", [&] { client.update("test.c", fromjson("{_id: 1}"), fromjson("{$set: {a: 1}}")); }, "u",
         "test.c"},
        {"delete", [&] { client.remove("test.c", fromjson("{_id: 1}")); }, "d", "test.c"},
        {"command", [&] { EXPECT_EQ(1.0, run("{drop: 'c'}").getField("ok").numberDouble()); }, "c", "test.$cmd"},
    };
    // The cases build on each other and must keep their order: the update and the delete need the
    // document inserted first, and the drop needs its collection.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        heard().clear();
        c.write();
        EXPECT_EQ("", client.getLastError());
        // Comparing the whole list catches a missing, repeated or misplaced report. The insert
        // must leave exactly "o i test.c" and then "m i test.c".
        EXPECT_EQ(heard(), (std::vector<std::string>{std::string("o ") + c.op + " " + c.ns,
                                                     std::string("m ") + c.op + " " + c.ns}));
    }
}

TEST_F(WriteReportsTest, TheOplogWritersRefusalFailsTheWriteLeavesNoDocumentAndNoOneElseHearsOfIt) {
    // Stands for any listener behind the refusing one; its list staying empty shows that the
    // refusal stopped the round.
    const unittest::ScopedWriteListener<NotingListener<'u'>> userCache(unittest::WriteListenerList::kObserves);
    const unittest::ScopedWriteListener<RefusingListener> oplog(unittest::WriteListenerList::kMayRefuse);
    DBDirectClient client(DirectPrivilege::kSession);
    client.insert("test.c", fromjson("{_id: 1}"));
    const BSONObj lastError = client.getLastErrorDetailed();
    EXPECT_EQ(RefusingListener::kRefusalCode, lastError.getField("code").numberInt()) << lastError;
    EXPECT_EQ("oplog refused the write", lastError.getField("err").str()) << lastError;
    EXPECT_TRUE(heard().empty());

    const BSONObj reply = run("{insert: 'c', documents: [{_id: 2}]}");
    // The command itself succeeds: the refusal belongs to its one document and comes back as the
    // first entry of "writeErrors".
    EXPECT_EQ(1.0, reply.getField("ok").numberDouble()) << reply;
    EXPECT_EQ(RefusingListener::kRefusalCode,
              reply.getField("writeErrors").Array().at(0).Obj().getField("code").numberInt())
        << reply;
    EXPECT_TRUE(heard().empty());

    // The last argument asks for an upsert. No document has _id 3, so this update has to insert,
    // and a plain one would have nothing to write.
    client.update("test.c", fromjson("{_id: 3}"), fromjson("{$set: {a: 1}}"), true);
    EXPECT_EQ(RefusingListener::kRefusalCode, client.getLastErrorDetailed().getField("code").numberInt());
    EXPECT_TRUE(heard().empty());
    // No refused insert, upsert included, left its document.
    EXPECT_EQ(0ULL, client.count("test.c"));
}

}  // namespace
}  // namespace telvo
