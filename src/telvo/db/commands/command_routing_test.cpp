// Every road of a command request meets the command dispatcher at the
// request dispatcher: a request message handed to it, the in-process client
// (its raw call and its runCommand helper), and a client connection over a
// loopback port to a thread that serves it. The roads are held against each
// other, byte for byte: the reply of a command that runs, the error reply of
// an assertion that escapes a command, and the reply to an unknown command,
// whose text and code are the same with the command dispatcher and without.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/foundation/hook_slot_test_support.h"
#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/commands/commands.h"
#include "telvo/db/ops/dispatcher_test_support.h"
#include "telvo/db/ops/dispatcher_transports_test_support.h"
#include "telvo/db/ops/instance.h"

namespace telvo {
namespace {

using unittest::DispatchTestCommand;

constexpr const char* kRoutedNs = "test.$cmd";

// Counts its runs, on whichever thread serves the request.
class RoutedCountedCommand final : public DispatchTestCommand {
public:
    RoutedCountedCommand() : DispatchTestCommand("commandRoutingCounted", 0) {}
    bool run(const std::string&, BSONObj&, int, std::string&, BSONObjBuilder& result, bool) override {
        runs.fetch_add(1);
        result.append("ran", true);
        return true;
    }
    std::atomic<int> runs{0};
} routedCountedCommand;

// A read command whose namespace cannot be read from its document: the
// assertion leaves the command dispatcher before the run, which would have
// caught it.
class RoutedEscapingCommand final : public DispatchTestCommand {
public:
    RoutedEscapingCommand() : DispatchTestCommand("commandRoutingEscapes", -1) {}
    std::string parseNamespace(const std::string&, const BSONObj&) const override {
        uassertFailed(12346, "no namespace to read");
    }
    bool run(const std::string&, BSONObj&, int, std::string&, BSONObjBuilder&, bool) override {
        return true;
    }
} routedEscapingCommand;

// One road's answer: the reply's flags (-1 where the road shows none) and
// its document.
struct RoutedAnswer {
    int flags = -1;
    BSONObj doc;
};

RoutedAnswer routedAnswerOf(const Message& reply) {
    const unittest::ReplyFields fields = unittest::replyFields(reply);
    EXPECT_EQ(1u, fields.docs.size());
    return {fields.flags, fields.docs.empty() ? BSONObj() : fields.docs[0]};
}

RoutedAnswer sendRoutedRequest(DBClientBase& client, const BSONObj& cmd) {
    Message request;
    assembleQueryRequest(kRoutedNs, cmd, 1, 0, nullptr, 0, request);
    Message reply;
    EXPECT_TRUE(client.call(request, reply));
    return routedAnswerOf(reply);
}

enum class RoutedRoad { kMessage, kDirectCall, kDirectRunCommand, kPort };

const char* routedRoadName(RoutedRoad road) {
    switch (road) {
        case RoutedRoad::kMessage:
            return "request message";
        case RoutedRoad::kDirectCall:
            return "in-process client";
        case RoutedRoad::kDirectRunCommand:
            return "in-process runCommand";
        case RoutedRoad::kPort:
            return "loopback port";
    }
    return "";
}

class CommandRoutingTest : public unittest::CommandTest {
protected:
    void TearDown() override {
        _port.reset();
        CommandTest::TearDown();
    }

    RoutedAnswer send(RoutedRoad road, const BSONObj& cmd) {
        switch (road) {
            case RoutedRoad::kMessage: {
                Message request;
                assembleQueryRequest(kRoutedNs, cmd, 1, 0, nullptr, 0, request);
                DbResponse response;
                processRequest(request, response, HostAndPort());
                if (!response.response) {
                    ADD_FAILURE() << "no reply";
                    return {};
                }
                return routedAnswerOf(*response.response);
            }
            case RoutedRoad::kDirectCall:
                return sendRoutedRequest(_direct.client(), cmd);
            case RoutedRoad::kDirectRunCommand: {
                BSONObj info;
                _direct.client().runCommand("test", cmd, info);
                return {-1, info.getOwned()};
            }
            case RoutedRoad::kPort:
                if (!_port)
                    _port = std::make_unique<unittest::PortTransport>();
                return sendRoutedRequest(_port->client(), cmd);
        }
        return {};
    }

    // Sends cmd on every road; each answers reply with flags (where the
    // road shows them).
    void expectOneAnswer(const char* cmd, const char* reply, int flags) {
        for (const RoutedRoad road :
             {RoutedRoad::kMessage, RoutedRoad::kDirectCall, RoutedRoad::kDirectRunCommand, RoutedRoad::kPort}) {
            SCOPED_TRACE(std::string(cmd) + " on the " + routedRoadName(road));
            const RoutedAnswer answer = send(road, fromjson(cmd));
            EXPECT_TRUE(fromjson(reply).binaryEqual(answer.doc)) << answer.doc.toString();
            if (answer.flags != -1) {
                EXPECT_EQ(flags, answer.flags);
            }
        }
    }

private:
    const unittest::ScopedHook<CatalogAuthorization, unittest::GrantingAuthorization> _rights{true};
    unittest::DirectTransport _direct;
    std::unique_ptr<unittest::PortTransport> _port;
};

TEST_F(CommandRoutingTest, EveryRoadReachesTheCommandDispatcher) {
    const int before = routedCountedCommand.runs.load();
    expectOneAnswer("{commandRoutingCounted: 1}", "{ran: true, ok: 1.0}", ResultFlag_AwaitCapable);
    EXPECT_EQ(4, routedCountedCommand.runs.load() - before);
}

TEST_F(CommandRoutingTest, AnAssertionThatEscapesACommandIsItsErrorReplyOnEveryRoad) {
    expectOneAnswer("{commandRoutingEscapes: 1}", "{ok: 0.0, errmsg: 'no namespace to read', code: 12346}",
                    ResultFlag_AwaitCapable);
}

TEST_F(CommandRoutingTest, AnUnknownCommandHasOneTextAndCodeOnEveryRoad) {
    const struct {
        const char* cmd;
        const char* reply;
    } cases[] = {
        {"{nosuch: 1}", "{ok: 0.0, errmsg: 'no such cmd: nosuch', code: 59, 'bad cmd': {nosuch: 1}}"},
        {"{}", "{ok: 0.0, errmsg: 'no such cmd: ', code: 59, 'bad cmd': {}}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        EXPECT_TRUE(fromjson(c.reply).binaryEqual(dispatch(kRoutedNs, fromjson(c.cmd))));
        expectOneAnswer(c.cmd, c.reply, ResultFlag_AwaitCapable);
        // The request dispatcher's own path, which knows no command.
        const unittest::ScopedHook<CommandPath, CommandPath> noCommands;
        expectOneAnswer(c.cmd, c.reply, ResultFlag_AwaitCapable);
    }
}

}  // namespace
}  // namespace telvo
