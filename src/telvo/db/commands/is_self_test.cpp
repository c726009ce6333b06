/*
 * Checks the self detector behind HostAndPort::isSelf and the reply of "_isSelf". For the
 * detector, a loopback server in the same process plays the remote end, serverGlobalParams.port is
 * set to its port, and the number of accepted connections shows whether an answer came from a
 * probe or from the cache. Those cases run as death tests, which keeps their cache, port and
 * listener out of the other cases. The reply itself is tested through the command fixture, without
 * a connection.
 */
#include "telvo/db/commands/is_self.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <iostream>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/connpool_test_support.h"
#include "telvo/client/dbclient_test_support.h"
#include "telvo/client/loopback_test_server.h"
#include "telvo/db/auth/authorization_manager_test_support.h"
#include "telvo/db/auth/security_key.h"
#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/util/net/listen.h"
#include "telvo/util/options/server_options.h"

namespace telvo {
namespace {

// A server on 127.0.0.1 that answers "_isSelf" with this process's own
// identifier, or with another one while answerAnotherId is set, and
// records every command it is asked.
class SelfAnsweringServer {
public:
    // The handler captures this, so the object has to stay where it was built while the server
    // runs.
    SelfAnsweringServer()
        : _server([this](const LoopbackRequest& request) {
              LoopbackAnswer answer;
              const client_test::Asked asked = client_test::readRequest(request);
              if (asked.command() != "_isSelf")
                  unexpected.fetch_add(1);
              // selfId takes the command's mutex while isSelf is waiting for this very reply. A
              // probe made with that mutex held would therefore hang here.
              OID id = IsSelfCommand::instance().selfId();
              // Only the local copy is replaced; the identifier of the process stays as it was.
              if (answerAnotherId.load())
                  id.init();
              BSONObjBuilder reply;
              reply.append("id", id);
              reply.append("ok", 1.0);
              answer.replies.push_back(client_test::replyFrame({reply.obj()}));
              return answer;
          }) {}

    LoopbackTestServer& server() {
        return _server;
    }
    std::atomic<bool> answerAnotherId{false};
    // Requests for anything but "_isSelf" (an authentication among them).
    std::atomic<int> unexpected{0};

private:
    // Declared last, so the atomics that the handler uses are built before the server and
    // destroyed after it.
    LoopbackTestServer _server;
};

// Each case runs in a child: the answers are cached for the life of the
// process and the child listens. The child's exit code is the number of
// failed expectations, each printed.
class IsSelfTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The threadsafe style runs the test binary afresh for the child, which therefore starts
        // with an empty cache and without threads left by earlier cases.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
    static int failures;
    // Stands in for EXPECT_TRUE, because a failure recorded by the test framework in the child
    // would not reach the parent; the exit code does.
    static void expect(bool ok, const std::string& what) {
        if (!ok) {
            std::cerr << "expectation failed: " << what << std::endl;
            ++failures;
        }
    }
    // Marks the child as a process that serves connections.
    static Listener* startListening() {
        // Port 0 lets the system choose a free port, so this listener does not compete with the
        // loopback server for the port under test. It is left allocated until the child exits.
        auto* listener = new Listener("isSelfTest", "127.0.0.1", 0, false);
        listener->openListeningSockets();
        return listener;
    }
};
int IsSelfTest::failures = 0;

TEST_F(IsSelfTest, RecognisesItsOwnAddressAndCachesDefiniteAnswers) {
    EXPECT_EXIT(
        {
            SelfAnsweringServer self;
            const int port = self.server().port();
            serverGlobalParams.port = port;
            const HostAndPort mine("127.0.0.1", port);

            expect(!mine.isSelf(), "without a listener no address is self");
            expect(!IsSelfCommand::instance().cachedAnswerForTest(mine.toString()), "nothing cached then");
            startListening();

            expect(!HostAndPort("127.0.0.1", port + 1).isSelf(), "another port is never self");
            expect(self.server().connectionsAccepted() == 0, "no connection for another port");

            expect(mine.isSelf(), "own address is self");
            const int afterFirst = self.server().connectionsAccepted();
            expect(afterFirst == 1, "one probe");
            expect(mine.isSelf(), "asked again");
            expect(self.server().connectionsAccepted() == afterFirst, "the answer came from the cache");

            self.answerAnotherId = true;
            const HostAndPort byName("localhost", port);
            expect(!byName.isSelf(), "another identifier is not self");
            expect(IsSelfCommand::instance().cachedAnswerForTest("localhost:" + std::to_string(port)) ==
                       std::optional<bool>(false),
                   "a definite false is cached");

            // 127.0.0.2 is a loopback address, but no interface carries it.
            expect(!HostAndPort("127.0.0.2", port).isSelf(), "not an interface address");
            expect(IsSelfCommand::instance().cachedAnswerForTest("127.0.0.2:" + std::to_string(port)) ==
                       std::optional<bool>(false),
                   "decided from the interfaces alone");
            expect(self.server().connectionsAccepted() == 2, "no probe for a foreign address");
            expect(self.unexpected.load() == 0, "only _isSelf was asked");
            std::cerr.flush();
            std::_Exit(failures);
        },
        ::testing::ExitedWithCode(0), "");
}

// The port is taken from a server that has already been destroyed, so the connection fails
// although port, listener and interface checks pass. A failed connection returns before the cache
// is written, which leaves the address open to a later probe.
TEST_F(IsSelfTest, AnUnreachableAddressIsNotSelfAndIsAskedAgain) {
    EXPECT_EXIT(
        {
            int port = 0;
            {
                LoopbackTestServer gone(client_test::okReply);
                port = gone.port();
            }
            serverGlobalParams.port = port;
            startListening();
            const HostAndPort address("127.0.0.1", port);
            expect(!address.isSelf(), "nobody answers");
            expect(!IsSelfCommand::instance().cachedAnswerForTest(address.toString()), "not cached");
            std::cerr.flush();
            std::_Exit(failures);
        },
        ::testing::ExitedWithCode(0), "");
}

// The probe never authenticates, not even as the internal user with
// authorization on: whatever answers on the port would be handed the
// credentials, and "_isSelf" needs no privilege.
TEST_F(IsSelfTest, TheProbeNeverAuthenticates) {
    // Authorization is on and credentials are set, since without them a probe would have nothing
    // to send and the case would prove little. An authentication attempt would show up in
    // unexpected, which counts requests other than "_isSelf".
    EXPECT_EXIT(
        {
            unittest::ScopedGlobalAuthorizationManager authorization(true);
            expect(setInternalUserAuthParams(
                       fromjson("{mechanism: 'TELVODB-CR', user: '__system', userSource: 'local', pwd: 'x'}")),
                   "internal credentials set");
            SelfAnsweringServer self;
            serverGlobalParams.port = self.server().port();
            startListening();
            expect(HostAndPort("127.0.0.1", self.server().port()).isSelf(), "own address is self");
            expect(self.unexpected.load() == 0, "no authentication was attempted");
            std::cerr.flush();
            std::_Exit(failures);
        },
        ::testing::ExitedWithCode(0), "");
}

// Needs no child process, because it calls the command directly and leaves the detector's cache,
// the port and the listener alone.
class IsSelfCommandTest : public unittest::CommandTest {};

TEST_F(IsSelfCommandTest, AnswersOneIdentifierForTheLifeOfTheProcess) {
    const BSONObj first = run("{_isSelf: 1}", "admin");
    // Neither the argument's value nor the database affects the reply.
    const BSONObj second = run("{_isSelf: 'anything'}", "test");
    ASSERT_EQ(ObjectId, first.getField("id").type()) << first;
    EXPECT_EQ(first.getField("id").oid(), second.getField("id").oid());
    EXPECT_EQ(IsSelfCommand::instance().selfId(), first.getField("id").oid());
    // A default OID here would mean that the identifier was never generated.
    EXPECT_NE(OID(), first.getField("id").oid());
    EXPECT_EQ(1.0, first.getField("ok").numberDouble());
    EXPECT_EQ(std::string("id"), first.firstElement().fieldName());
}

}  // namespace
}  // namespace telvo
