/*
 * Checks the life of per-thread client records and the figures gathered across them, on real
 * threads because a thread can hold only one client. Tests that follow a client from creation to
 * its end use a fresh thread; most others give the test thread its client through a ClientScope.
 * Gates fix the order between threads: a helper brings its client into the wanted state, opens one
 * gate, and stays there on a second gate until the test has looked.
 */
#include "telvo/db/operation/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/auth/authorization_session.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/db/operation/concurrency_test_support.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/operation/kill_current_op.h"
#include "telvo/db/operation/lasterror.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/foundation/shutdown.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/verify_failure.h"
#include "telvo/foundation/thread_name.h"
#include "telvo/unittest/fake_messaging_port.h"
#include "telvo/util/net/message_port.h"

namespace telvo {
namespace {

using unittest::ClientScope;
using unittest::Gate;
using unittest::failsVerify;
using unittest::thrownException;

// Only the connection number varies; the peer is fixed, and RemoteAddressComesFromTheTransport
// compares against this same address and port.
struct FakePort : unittest::FakeMessagingPort {
    explicit FakePort(long long connectionId)
        : FakeMessagingPort(connectionId, HostAndPort("10.1.2.3", 40001)) {}
};

BSONObj doc(const std::function<void(BSONObjBuilder&)>& fill) {
    BSONObjBuilder b;
    fill(b);
    return b.obj();
}

// Compares addresses only and does not dereference the argument, so it may be asked about a client
// that is already deleted. The answer is meaningful only until another client could be allocated
// at the same address. It takes clientsMutex, so the caller must not hold it.
bool registered(const Client* client) {
    Client::LockedRegistry registry;
    return registry.clients().count(const_cast<Client*>(client)) != 0;
}

// Runs body on a new thread and waits for it.
void onNewThread(const std::function<void()>& body) {
    // Joining before returning lets body capture the caller's locals by reference, and means that
    // the thread's exit clean-up has run too.
    std::thread(body).join();
}

TEST(ClientTest, ThreadAndClientAreNamedAtCreation) {
    struct Case {
        const char* description;
        long long connectionId;  // 0: no transport
        const char* expected;
    };
    // The number is added only for the exact description "conn" with a transport: "conn" with 12
    // gives "conn12", while "connx" with 12 stays as it is, so a matching prefix is not enough.
    const Case cases[] = {
        {"conn", 12, "conn12"},
        {"conn", 0, "conn"},
        {"connx", 12, "connx"},
        {"tools", 0, "tools"},
    };
    for (const Case& c : cases) {
        // Each case needs its own thread, since initThread renames the thread and refuses one that
        // already has a client.
        onNewThread([&] {
            std::unique_ptr<FakePort> port;
            // The port is declared before the client is made and outlives detachThread, because
            // the client keeps an unowned pointer to it. Number 0 leaves it null.
            if (c.connectionId)
                port = std::make_unique<FakePort>(c.connectionId);
            Client& client = Client::initThread(c.description, port.get());
            EXPECT_EQ(c.expected, client.desc());
            EXPECT_EQ(c.expected, getThreadName());
            EXPECT_EQ(c.connectionId, client.getConnectionId());
            EXPECT_EQ(port != nullptr, client.hasRemote());
            EXPECT_EQ(&client, currentClient());
            Client::detachThread("earlier");
            EXPECT_EQ("earlier", getThreadName());
            EXPECT_EQ(nullptr, currentClient());
        });
    }
}

TEST(ClientTest, InitThreadGivesALastErrorAndAnAuthorizationSession) {
    onNewThread([] {
        Client& client = Client::initThread("tools");
        EXPECT_NE(nullptr, lastError.get());
        EXPECT_NE(nullptr, client.getAuthorizationSession());
        // initThread has already set a session, so this second one is refused. The raw pointer
        // does not leak: setAuthorizationSession takes it over and deletes it before the exception
        // arrives here.
        auto thrown = thrownException([&] {
            client.setAuthorizationSession(
                new AuthorizationSession(std::make_unique<AuthzSessionExternalStateTelvod>()));
        });
        ASSERT_TRUE(thrown);
        EXPECT_EQ(16477, thrown->code);
        Client::detachThread("");
        EXPECT_EQ(nullptr, lastError.getAllowDisabled());
    });
}

TEST(ClientTest, RegistryListsClientsUntilTheyGo) {
    // Both pointers outlive their clients and serve afterwards only as keys for registered().
    const Client* detached = nullptr;
    const Client* exited = nullptr;
    Gate inside;
    Gate leave;
    std::thread stays([&] {
        exited = &Client::initThread("stays");
        inside.open();
        leave.wait();
        // No detach: the thread-exit clean-up deletes the client.
    });
    ASSERT_TRUE(inside.wait());
    // The thread is held at the second gate here, so its client must still be listed.
    EXPECT_TRUE(registered(exited));

    onNewThread([&] {
        detached = &Client::initThread("detaches");
        EXPECT_TRUE(registered(detached));
        Client::detachThread("");
    });
    EXPECT_FALSE(registered(detached));

    leave.open();
    // Thread-local destructors finish before join returns, so the clean-up of the client left
    // installed is complete when the registry is checked.
    stays.join();
    EXPECT_FALSE(registered(exited));
}

// Leaving the registry does not uninstall the client: the thread still finds it through
// currentClient, and a second shutdown finds nothing left to remove.
TEST(ClientTest, ShutdownLeavesTheRegistryAndIsHarmlessTwice) {
    ClientScope scope("shutdowntest");
    Client& client = cc();
    EXPECT_FALSE(client.shutdown());
    EXPECT_FALSE(registered(&client));
    EXPECT_FALSE(client.shutdown());
    EXPECT_EQ(&client, currentClient());
}

TEST(ClientTest, Refusals) {
    // These three checks need a thread without a client, so they come before the ClientScope.
    EXPECT_TRUE(failsVerify([] { requireClient(); }, "c"));
    EXPECT_TRUE(failsVerify([] { Client::detachThread(""); }, "currentClient.get() != 0"));
    EXPECT_EQ("no client", currentClientStateText());

    ClientScope scope("refusals");
    // The refused call must leave the first client in place, which the next line confirms by its
    // description.
    EXPECT_TRUE(failsVerify([] { Client::initThread("again"); }, "currentClient.get() == 0"));
    EXPECT_EQ("refusals", cc().desc());
    EXPECT_TRUE(failsVerify([] { cc().getRemote(); }, "_messagingPort"));
}

TEST(ClientTest, RemoteAddressComesFromTheTransport) {
    onNewThread([] {
        FakePort port(7);
        Client& client = Client::initThread("conn", &port);
        EXPECT_EQ(HostAndPort("10.1.2.3", 40001), client.getRemote());
        // operationRemoteAddress reads the current operation record, not the transport, so the
        // record is given the port's address first.
        client.curop()->resetWithRemote(port.remote(), 2004);
        EXPECT_EQ("10.1.2.3:40001", client.operationRemoteAddress(true));
        EXPECT_EQ("10.1.2.3", client.operationRemoteAddress(false));
        Client::detachThread("");
    });
}

// The replication of a replica-set member that records the peers it is
// told of; install it with ScopedHook.
class RecordingReplication final : public ReplicationFace {
public:
    ReplicationMode mode() override {
        return ReplicationMode::kReplicaSet;
    }
    void associateSlave(const BSONObj& remoteId, int memberId) override {
        // Keeps an owned copy, so that the recorded document stays valid after the caller's buffer
        // is gone.
        associated = remoteId.getOwned();
        member = memberId;
    }
    BSONObj associated;
    int member = -1;
};
using ScopedMember = unittest::ScopedHook<ReplicationFace, RecordingReplication>;

TEST(ClientTest, HandshakesMergeNewFieldsFirst) {
    ClientScope scope("handshake");
    Client& client = cc();
    // The first element becomes the peer's identity and the rest the handshake: _id 4 with c: 2,
    // b: 0. The second document then replaces the identity with 5 and b with 1, while c: 2 is kept
    // and moves behind the new field.
    client.recordHandshake(doc([](BSONObjBuilder& b) { b.append("a", 4).append("c", 2).append("b", 0); }));
    client.recordHandshake(doc([](BSONObjBuilder& b) { b.append("a", 5).append("b", 1); }));
    EXPECT_EQ("{ _id: 5 }", client.getRemoteID().toString());
    EXPECT_EQ("{ b: 1, c: 2 }", client.getHandshake().toString());

    // An empty document has no first element to identify the peer; the refusal must leave the
    // stored identity untouched.
    EXPECT_TRUE(failsVerify([&] { client.recordHandshake(BSONObj()); }, "id.type()"));
    EXPECT_EQ("{ _id: 5 }", client.getRemoteID().toString());
}

TEST(ClientTest, HandshakeMemberIsToldToTheReplicaSet) {
    ClientScope scope("handshake");
    // Held in an optional so that the hook can be removed before the final assertions.
    std::optional<ScopedMember> replSet(std::in_place);
    cc().recordHandshake(doc([](BSONObjBuilder& b) { b.append("rid", 9).append("member", 3); }));
    EXPECT_EQ("{ _id: 9 }", (*replSet)->associated.toString());
    EXPECT_EQ(3, (*replSet)->member);

    // The member number must be numeric: the string "3" is refused with 13111.
    auto thrown = thrownException(
        [] { cc().recordHandshake(doc([](BSONObjBuilder& b) { b.append("rid", 9).append("member", "3"); })); });
    replSet.reset();
    ASSERT_TRUE(thrown);
    EXPECT_EQ(13111, thrown->code);
}

// Covers three cases: neither a member nor a known time appends nothing; a member appends lastOp
// even though the time is still null; and without membership, a time that is not null is enough.
// OpTime(100, 2) counts seconds, so it reads back as 100000 milliseconds with increment 2.
TEST(ClientTest, LastOpTimeIsAppendedOnlyWhenKnown) {
    ClientScope scope("lastop");
    BSONObjBuilder none;
    cc().appendLastOpTime(none);
    EXPECT_TRUE(none.obj().isEmpty());
    {
        const ScopedMember replSet;
        BSONObjBuilder member;
        cc().appendLastOpTime(member);
        EXPECT_EQ(Timestamp, member.obj().getField("lastOp").type());
    }

    cc().setLastOp(OpTime(100, 2));
    BSONObjBuilder some;
    cc().appendLastOpTime(some);
    BSONObj appended = some.obj();
    EXPECT_EQ(Timestamp, appended.getField("lastOp").type());
    EXPECT_EQ(100000u, appended.getField("lastOp").timestampMillis());
    EXPECT_EQ(2u, appended.getField("lastOp").timestampIncrement());
}

// Threads that wait for a lock (their pending flag set), writers holding a
// database write lock; they stay until released.
class WaitingClients {
public:
    // The first threads are writers and the rest readers. Each writer locks a database of its own,
    // "waitdb0", "waitdb1" and so on, so they do not block one another. Nobody really waits for a
    // lock: the pending flag is set by hand, and a client without a write lock counts as a reader.
    WaitingClients(int writers, int readers) {
        for (int i = 0; i < writers + readers; ++i) {
            const bool writer = i < writers;
            _threads.emplace_back([this, writer, i] {
                Client::initThread("waiter");
                {
                    // The inner scope ends before detachThread, so the lock is released while the
                    // client whose lock state records it still exists.
                    std::unique_ptr<Lock::DBWrite> lk;
                    if (writer)
                        lk = std::make_unique<Lock::DBWrite>("waitdb" + std::to_string(i));
                    cc().lockState().setLockPendingBatchWriter(true);
                    arrived();
                    _release.wait();
                    cc().lockState().setLockPendingBatchWriter(false);
                }
                Client::detachThread("");
            });
        }
        std::unique_lock<std::mutex> lk(_mutex);
        // The constructor returns once all threads have set their flag, so a test can count them
        // at once.
        EXPECT_TRUE(_cv.wait_for(lk, unittest::kGrantLimit, [&] { return _arrived == _threads.size(); }));
    }
    // The gate opens before the joins because the threads stay parked on it; the members they use
    // are destroyed only after they have ended.
    ~WaitingClients() {
        _release.open();
        for (std::thread& t : _threads)
            t.join();
    }

private:
    void arrived() {
        std::lock_guard<std::mutex> lk(_mutex);
        ++_arrived;
        _cv.notify_all();
    }

    std::vector<std::thread> _threads;
    std::mutex _mutex;
    std::condition_variable _cv;
    std::size_t _arrived = 0;
    Gate _release;
};

TEST(ClientTest, SuggestedYieldWeighsWaitingReaders) {
    ClientScope scope("yielder");
    WaitingClients waiting(3, 2);
    // Starting at -1 shows that the call really stores the counts.
    int writers = -1;
    int readers = -1;
    // 3 writers + 10 * 2 readers = 23 microseconds. The calling client is not waiting and adds
    // nothing.
    EXPECT_EQ(23, Client::suggestedYieldMicros(&writers, &readers));
    EXPECT_EQ(3, writers);
    EXPECT_EQ(2, readers);

    // The five clients still wait, but a killed operation gets the fixed 100 instead of the
    // weighted sum.
    cc().curop()->kill();
    EXPECT_EQ(100, Client::suggestedYieldMicros());
}

TEST(ClientTest, SuggestedYieldStopsCountingAfterAHundred) {
    ClientScope scope("yielder");
    WaitingClients waiting(0, 120);
    int readers = 0;
    // The walk ends when the count passes 100, so 101 of the 120 readers are seen: 10 * 101 =
    // 1010. With needExact all are counted, giving 10 * 120 = 1200.
    EXPECT_EQ(1010, Client::suggestedYieldMicros(nullptr, &readers));
    EXPECT_EQ(101, readers);
    EXPECT_EQ(1200, Client::suggestedYieldMicros(nullptr, &readers, true));
    EXPECT_EQ(120, readers);
}

TEST(ClientTest, ActiveClientsAreCountedByTheirLocks) {
    ClientScope scope("counter");
    Gate locked;
    Gate release;
    unittest::ClientThread reader([&] {
        // Only clients with an active operation are counted, so the thread resets its operation
        // record before it takes the read lock.
        cc().curop()->reset();
        Lock::DBRead lk("countdb");
        locked.open();
        release.wait();
    });
    ASSERT_TRUE(locked.wait());
    int writers = -1;
    int readers = -1;
    EXPECT_EQ(1, Client::countActiveClients(writers, readers));
    EXPECT_EQ(0, writers);
    EXPECT_EQ(1, readers);
    release.open();
    // The second count must wait until the reader has finished, and with it its lock. The counting
    // client holds no lock itself.
    ASSERT_TRUE(reader.finishes());
    EXPECT_EQ(0, Client::countActiveClients(writers, readers));
}

TEST(ClientTest, CurrentOpTextIsTheReportInJson) {
    ClientScope scope("reporter");
    cc().curop()->reset();
    cc().curop()->setNS("test.c");
    const std::string text = currentClientStateText();
    // Looks for fragments, including the JSON writer's spaces around the colon, so other fields of
    // the report may change freely.
    EXPECT_NE(std::string::npos, text.find("\"ns\" : \"test.c\"")) << text;
    EXPECT_NE(std::string::npos, text.find("\"desc\" : \"reporter\"")) << text;
}

// While the process exits, a client whose thread ends leaves the registry
// without waiting for clientsMutex, and no later walk meets it.
TEST(ClientDeathTest, ClientEndingWhileExitingLeavesWithoutBlocking) {
    // The body runs in a child process, whose exit status tells the outcome: 0 when the client is
    // gone from the registry, 1 when it is still listed, 2 when its thread blocked.
    EXPECT_EXIT(
        {
            Client* departed = nullptr;
            Gate created;
            Gate mayEnd;
            std::thread ending([&] {
                departed = &Client::initThread("ending");
                created.open();
                // The thread ends without detaching, so the thread-exit clean-up must release the
                // client while the main thread holds clientsMutex.
                mayEnd.wait();
            });
            created.wait();
            exitCallCount.fetch_add(1);
            Gate joined;
            std::thread([&] {
                // A watchdog: if the ending thread waited for the mutex, the join below would
                // never return, since the joining thread holds it. The gate's wait then gives up
                // and ends the process.
                if (!joined.wait())
                    std::_Exit(2);  // the ending thread blocked
            }).detach();
            {
                // This thread holds the registry while the client's thread
                // ends.
                mutex::Guard held(Client::clientsMutex);
                mayEnd.open();
                ending.join();
                joined.open();
            }
            Client::LockedRegistry registry;
            std::_Exit(registry.clients().count(departed) == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace telvo
