/*
 * Sends whole requests through the dispatcher and checks what comes out: reply documents, raw
 * output bytes, operation counters, captured log lines and the operation's record. Four small
 * commands, each with one file-wide instance, give the outcomes needed here: a silent failure, a
 * throw after a partial reply, an admin-only secret and a seeded random reply. Requests reach them
 * by the string handed to the base constructor. Most tests go through the fixture's run and
 * dispatch; those that look at the output buffer or the return value call runCommandQuery
 * directly. The counters outlive a single test, so they are compared with a value read beforehand.
 */
#include "telvo/db/commands/command_dispatcher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "telvo/db/catalog/write_listener_test_support.h"
#include "telvo/db/commands/command_child_test_support.h"
#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/commands/commands.h"
#include "telvo/bson/mutable/document.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/op_counters.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/log_level.h"
#include "telvo/util/options/server_options.h"

namespace telvo {
namespace {

using unittest::CommandTest;

// Commands of the test's own, each showing one road of the dispatcher.
using unittest::DispatchTestCommand;

// Fails without an error message.
class SilentFailure final : public DispatchTestCommand {
public:
    SilentFailure() : DispatchTestCommand("dispatchTestSilentFailure", 1) {}
    // Leaves both the error message and the result untouched, so whatever the reply of this
    // command holds was put there by the dispatcher.
    bool run(const std::string&, BSONObj&, int, std::string&, BSONObjBuilder&, bool) override {
        return false;
    }
} silentFailure;

// Appends a field, then throws a user error.
class ThrowsAfterAppending final : public DispatchTestCommand {
public:
    ThrowsAfterAppending() : DispatchTestCommand("dispatchTestThrows", -1) {}
    bool run(const std::string&, BSONObj&, int, std::string&, BSONObjBuilder& result, bool) override {
        // Appended before the throw on purpose: the reply must still carry this field ahead of
        // "errmsg" and "code".
        result.append("partial", 1);
        uassertFailed(12345, "broke");
    }
} throwsAfterAppending;

// Admin-only, with a secret in "key" that its redaction blanks.
class SecretAdminCommand final : public DispatchTestCommand {
public:
    SecretAdminCommand() : DispatchTestCommand("dispatchTestSecret", 0) {}
    // Lets one command show three cases: refused on another database, run on admin, and run on
    // another database when the request comes from replication.
    bool adminOnly() const override {
        return true;
    }
    bool run(const std::string&, BSONObj&, int, std::string&, BSONObjBuilder&, bool) override {
        return true;
    }
    // Edits the document it is given in place. A request without "key" is left as it is, because
    // the element found is then not ok().
    void redactForLogging(MutableDocument* cmdObj) override {
        Element key = cmdObj->root().findFirstChildNamed("key");
        if (key.ok())
            key.setValueString("xxx");
    }
} secretAdminCommand;

// Fills its reply with fields generated from the seed its command field
// holds: numbers, strings up to "longest" bytes, one string of "large"
// bytes, embedded documents and arrays. Then it ends as "outcome" says:
// 0 succeeds, 1 fails with an error message, 2 throws a user assertion.
class GeneratedReply final : public DispatchTestCommand {
public:
    GeneratedReply() : DispatchTestCommand("dispatchTestGenerated", 0) {}
    bool run(const std::string&, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result, bool) override {
        // The seed comes from the request and the generator is local, so dispatching the same
        // request twice draws the same sequence and gives the same reply. The byte comparison
        // below depends on that; state kept between runs would break it.
        std::mt19937 random(static_cast<unsigned>(cmdObj.firstElement().numberInt()));
        const int fields = cmdObj.getField("fields").numberInt();
        // Converted to unsigned for the modulus below, so the request must give a value that is
        // not negative; the test sends 40 or 3000.
        const unsigned longest = static_cast<unsigned>(cmdObj.getField("longest").numberInt());
        for (int i = 0; i < fields; ++i) {
            const std::string name = "f" + std::to_string(i);
            switch (random() % 4) {
            case 0:
                result.append(name, static_cast<int>(random()));
                break;
            case 1:
                // The length runs from 0 to longest inclusive, and the + 1 also keeps the modulus
                // from being zero when longest is 0. The fill letter cycles with the field number:
                // field 27 is filled with 'b'.
                result.append(name, std::string(random() % (longest + 1), static_cast<char>('a' + i % 26)));
                break;
            // The braces end the life of sub before the next field is appended. It writes into the
            // buffer of result, so it has to be finished before result is used again.
            case 2: {
                BSONObjBuilder sub(result.subobjStart(name));
                sub.append("n", i);
                sub.append("s", std::string(random() % 40, 'z'));
                break;
            }
            default: {
                BSONArrayBuilder values(result.subarrayStart(name));
                // The count is drawn once, from 0 to 11, so an empty array is among the generated
                // shapes.
                for (unsigned v = random() % 12; v > 0; --v)
                    values.append(static_cast<long long>(random()));
                break;
            }
            }
        }
        // Zero, or a request without the field, appends nothing.
        if (const int large = cmdObj.getField("large").numberInt())
            result.append("large", std::string(static_cast<std::size_t>(large), 'L'));
        // Decided after the fields are written, so that a failure or a throw meets a reply that
        // may already be well filled.
        switch (cmdObj.getField("outcome").numberInt()) {
        case 1:
            errmsg = "generated failure";
            return false;
        case 2:
            result.append("beforeThrow", true);
            // Throws, so control does not run on into the default case.
            uassertFailed(17106, "generated throw");
        default:
            return true;
        }
    }
} generatedReply;

// The dispatcher leaves the same bytes in the caller's buffer whether the
// reply is built in a builder of its own and appended, or built in that
// buffer itself after what the caller reserved there: over generated
// replies that succeed, fail with a message, throw inside the command or
// are large, and over the requests the dispatcher answers itself.
TEST_F(CommandTest, AReplyBuiltInTheCallersBufferLeavesTheBytesOfAnAppendedOne) {
    // The offsets at which the reply starts in the caller's buffer; 0 is the case with nothing in
    // front of it.
    constexpr int kReservedSizes[] = {0, 4, 36};
    // The prefix is filled with a known byte, and the comparison covers it too, so a reply that
    // wrote over the reserved bytes would show up.
    constexpr char kReservedByte = '\x5a';
    // A fixed seed gives the same 240 requests on each run, so a failure can be repeated.
    std::mt19937 random(106);
    for (int i = 0; i < 240; ++i) {
        BSONObjBuilder built;
        // Of each eight rounds, remainders 0 to 4 take the default and run the generating command,
        // 150 rounds in all; the other three kinds get 30 rounds each.
        switch (i % 8) {
        case 5:  // a repeated field
            built.append("ping", 1);
            built.append("ping", 2);
            break;
        case 6: {  // a wrapped request with the refused time option
            BSONObjBuilder wrapped(built.subobjStart("query"));
            wrapped.append("ping", 1);
            // Closes the inner document before built takes another field, since both write into
            // one buffer.
            wrapped.done();
            built.append("$maxTimeMS", 5);
            break;
        }
        case 7:
            built.append("dispatchTestNoSuchCommand", static_cast<int>(random() % 100));
            break;
        default:
            built.append("dispatchTestGenerated", static_cast<int>(random()));
            built.append("fields", static_cast<int>(random() % 40));
            built.append("longest", i % 3 == 0 ? 3000 : 40);
            // Nonzero for i = 0, 40, 80, 120, 160 and 200, which all reach this default case.
            // Their remainders by 3 are 0, 1, 2, 0, 1, 2, so the string of 9437184 bytes meets
            // each reserved size twice.
            built.append("large", i % 40 == 0 ? 9 << 20 : 0);
            built.append("outcome", static_cast<int>(random() % 3));
        }
        const BSONObj request = built.obj();
        const int reserved = kReservedSizes[i % 3];
        SCOPED_TRACE(request.toString() + " after " + std::to_string(reserved) + " reserved bytes");

        BufBuilder appended;
        std::memset(appended.grow(reserved), kReservedByte, static_cast<std::size_t>(reserved));
        BSONObjBuilder ownResult;
        // The dispatcher takes the request by non-const reference and may replace it, so each run
        // gets a BSONObj of its own.
        BSONObj appendedRequest = request;
        ASSERT_TRUE(runCommandQuery("test.$cmd", appendedRequest, appended, ownResult, false, 0));

        BufBuilder inPlace;
        std::memset(inPlace.grow(reserved), kReservedByte, static_cast<std::size_t>(reserved));
        // Constructed only after the reserved bytes are in place, so that its document begins at
        // offset reserved, not at 0.
        BSONObjBuilder resultInPlace(inPlace);
        BSONObj inPlaceRequest = request;
        ASSERT_TRUE(runCommandQuery("test.$cmd", inPlaceRequest, inPlace, resultInPlace, false, 0));

        // The lengths are asserted first, so the memcmp never reads past the end of the shorter
        // buffer.
        ASSERT_EQ(appended.length(), inPlace.length());
        ASSERT_EQ(0, std::memcmp(appended.buf(), inPlace.buf(), static_cast<std::size_t>(appended.length())));
        // The size the reply states about itself must account for everything after the prefix:
        // with 36 reserved bytes the buffer length is 36 plus objsize(), with nothing trailing.
        ASSERT_EQ(appended.length(), reserved + BSONObj(appended.buf() + reserved).objsize());
    }
}

TEST_F(CommandTest, UnknownAndEmptyCommandsAreAnsweredWithCode59) {
    const BSONObj unknown = run("{nosuch: 1}");
    EXPECT_EQ(0.0, unknown.getField("ok").numberDouble());
    EXPECT_EQ("no such cmd: nosuch", unknown.getField("errmsg").str());
    EXPECT_EQ(59, unknown.getField("code").numberInt());
    EXPECT_EQ("{ nosuch: 1 }", unknown.getField("bad cmd").embeddedObject().toString());
    // An empty document has no first field to name a command, so the message ends right after the
    // colon and space.
    EXPECT_EQ("no such cmd: ", dispatch("test.$cmd", BSONObj()).getField("errmsg").str());
}

TEST_F(CommandTest, OnlyADatabaseCommandNamespaceIsACommand) {
    // Three ways to miss "<db>.$cmd": a collection in front of it, a character after it, and no
    // collection part.
    for (const char* ns : {"test.coll.$cmd", "test.$cmdx", "test"}) {
        SCOPED_TRACE(ns);
        BufBuilder out;
        BSONObjBuilder result;
        BSONObj request = fromjson("{ping: 1}");
        EXPECT_FALSE(runCommandQuery(ns, request, out, result, false, 0));
        EXPECT_EQ(0, out.length());
    }
}

TEST_F(CommandTest, AHelpRequestAnswersWithoutRunning) {
    const BSONObj reply = run("{ping: 1, help: 1}");
    EXPECT_EQ("help for: ping a way to check that the server is alive. responds immediately even if server is in a "
              "db lock.",
              reply.getField("help").str());
    EXPECT_EQ(0, reply.getField("lockType").numberInt());
    EXPECT_EQ(1.0, reply.getField("ok").numberDouble());
    // The type is pinned apart from the value, so a reply that turned the 0 into a double or a
    // 64-bit integer would fail here.
    EXPECT_EQ(NumberInt, reply.getField("lockType").type());
}

TEST_F(CommandTest, WrappedRequestsAreUnwrappedAndTheirTimeOptionRefused) {
    // The limits of the option: 0 is accepted, -1 is below the range and 2147483648 is one more
    // than the largest 32-bit int. $maxTimeMS gets a different message beside a wrapped command
    // than inside a plain one.
    const struct {
        const char* request;
        const char* errmsg;  // null: runs
    } cases[] = {
        {"{query: {ping: 1}}", nullptr},
        {"{$query: {ping: 1}}", nullptr},
        {"{query: {ping: 1}, $maxTimeMS: 5}",
         "cannot use $maxTimeMS query option with commands; use maxTimeMS command option instead"},
        {"{ping: 1, $maxTimeMS: 5}", "no such command option $maxTimeMS; use maxTimeMS instead"},
        {"{ping: 1, maxTimeMS: -1}", "maxTimeMS is out of range"},
        {"{ping: 1, maxTimeMS: 2147483648}", "maxTimeMS is out of range"},
        {"{ping: 1, maxTimeMS: 1.5}", "maxTimeMS has non-integral value"},
        {"{ping: 1, maxTimeMS: 'x'}", "maxTimeMS must be a number"},
        {"{ping: 1, maxTimeMS: 0}", nullptr},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.request);
        const BSONObj reply = dispatch("test.$cmd", fromjson(row.request));
        if (!row.errmsg) {
            EXPECT_EQ("{ ok: 1.0 }", reply.toString());
            continue;
        }
        EXPECT_EQ(0.0, reply.getField("ok").numberDouble());
        EXPECT_EQ(row.errmsg, reply.getField("errmsg").str());
        // These refusals give a message without a code, unlike the unknown command with its 59.
        EXPECT_FALSE(reply.hasFieldNamed("code"));
    }
}

// Every registered command, under each of its names, refuses a document
// that repeats its own field or another before anything of it runs: no
// write is reported and no command is counted.
// Sends every registered command, under each of its names, once with its
// own field twice and once with another field twice: each is refused
// before it runs.
void expectEveryCommandRefusesARepeatedTopLevelField(const std::function<BSONObj(const BSONObj&)>& dispatch) {
    const unittest::ScopedWriteListener<unittest::RecordingWriteListener> writes;
    const long long commandsBefore = globalOpCounters.command();
    // The map is reached through a pointer, which must be set before the loop dereferences it.
    ASSERT_NE(nullptr, Command::commandsByName);
    for (const auto& [name, command] : *Command::commandsByName) {
        (void)command;
        BSONObjBuilder ownFieldTwice;
        ownFieldTwice.append(name, "c");
        ownFieldTwice.append(name, "system.users");
        BSONObjBuilder otherFieldTwice;
        // The command's own field stays first, since the first field names the command.
        // "documents" is repeated whether or not the command has such a field, because the refusal
        // comes before the command looks at its request.
        otherFieldTwice.append(name, "c");
        otherFieldTwice.appendArray("documents", fromjson("{'0': {_id: 1}}"));
        otherFieldTwice.appendArray("documents", fromjson("{'0': {_id: 2}}"));
        const struct {
            BSONObj request;
            std::string repeated;
        } cases[] = {{ownFieldTwice.obj(), name}, {otherFieldTwice.obj(), "documents"}};
        for (const auto& row : cases) {
            SCOPED_TRACE(row.request.toString());
            const BSONObj reply = dispatch(row.request);
            // Compares the entire reply, so a field added by the command itself would fail the
            // test as well.
            ASSERT_EQ("{ ok: 0.0, errmsg: \"duplicate field '" + row.repeated +
                          "' in command document\", code: " + std::to_string(ErrorCode::FailedToParse) + " }",
                      reply.toString());
        }
    }
    EXPECT_TRUE(writes->entries.empty());
    EXPECT_EQ(commandsBefore, globalOpCounters.command());
}

TEST_F(CommandTest, EveryCommandRefusesARepeatedTopLevelField) {
    expectEveryCommandRefusesARepeatedTopLevelField(
        [this](const BSONObj& request) { return dispatch("test.$cmd", request); });
}

TEST_F(CommandTest, EverySwitchedCommandRefusesARepeatedTopLevelField) {
    // The switches set here are globals that this test does not put back, so they are changed in
    // the child.
    unittest::expectInChild([this] {
        enableTestCommands = 1;
        serverGlobalParams.experimentalIndexStats = true;
        serverGlobalParams.experimentalStorageDetails = true;
        // Comes after the switches, so that the initializers see them already set.
        unittest::runStartUpInitializers();
        // Proves that the switched commands are now registered; without these two checks the loop
        // could pass without having covered them.
        ASSERT_NE(nullptr, Command::findCommand("configureFailPoint"));
        ASSERT_NE(nullptr, Command::findCommand("storageDetails"));
        expectEveryCommandRefusesARepeatedTopLevelField(
            [this](const BSONObj& request) { return dispatch("test.$cmd", request); });
    });
}

TEST_F(CommandTest, ARepeatedFieldIsFoundInAnyDocumentShape) {
    // A long document with the two equal names far apart: f7 is the 9th field and comes again as
    // the 42nd.
    BSONObjBuilder manyFields;
    manyFields.append("ping", 1);
    for (int i = 0; i < 40; ++i)
        manyFields.append("f" + std::to_string(i), i);
    manyFields.append("f7", 0);
    BSONObjBuilder emptyNameTwice;
    emptyNameTwice.append("ping", 1);
    // An empty name counts as a name like others, so its repetition is refused too, with nothing
    // between the quotes.
    emptyNameTwice.append("", 1);
    emptyNameTwice.append("", 2);
    // Here the repetition is in the wrapper beside "query", while innerTwice below has it inside
    // the wrapped command; both levels are checked.
    BSONObjBuilder wrappedTwice;
    wrappedTwice.append("query", fromjson("{ping: 1}"));
    wrappedTwice.append("$readPreference", fromjson("{mode: 'primary'}"));
    wrappedTwice.append("$readPreference", fromjson("{mode: 'secondary'}"));
    BSONObjBuilder innerTwice;
    innerTwice.append("query", fromjson("{ping: 1, x: 1, x: 2}"));
    const struct {
        BSONObj request;
        const char* repeated;  // null: runs
    } cases[] = {
        {manyFields.obj(), "f7"},
        {emptyNameTwice.obj(), ""},
        {wrappedTwice.obj(), "$readPreference"},
        {innerTwice.obj(), "x"},
        {fromjson("{ping: 1, help: 1, help: 1}"), "help"},
        {fromjson("{nosuch: 1, nosuch: 2}"), "nosuch"},
        // The same name inside a field's value, or once at each level, is no repetition.
        {fromjson("{ping: 1, a: {ping: 1, b: 1}, b: 2}"), nullptr},
        {fromjson("{query: {ping: 1, query: 1}}"), nullptr},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.request.toString());
        const BSONObj reply = dispatch("test.$cmd", row.request);
        // Tests the pointer and not the text: the empty-name row holds "", which is not null and
        // so still expects a refusal.
        if (!row.repeated) {
            EXPECT_EQ("{ ok: 1.0 }", reply.toString());
            continue;
        }
        EXPECT_EQ(0.0, reply.getField("ok").numberDouble());
        EXPECT_EQ(std::string("duplicate field '") + row.repeated + "' in command document",
                  reply.getField("errmsg").str());
        EXPECT_EQ(ErrorCode::FailedToParse, reply.getField("code").numberInt());
    }
}

TEST_F(CommandTest, FailuresKeepTheCommandsFieldsAndEndWithOk) {
    // The two kinds of failure order their fields differently: a plain false gives "ok" before
    // "errmsg", while an exception puts "errmsg" and "code" after the command's own fields and
    // "ok" last.
    EXPECT_EQ("{ ok: 0.0, errmsg: \"\" }", run("{dispatchTestSilentFailure: 1}").toString());
    EXPECT_EQ("{ partial: 1, errmsg: \"exception: broke\", code: 12345, ok: 0.0 }",
              run("{dispatchTestThrows: 'c'}").toString());
    const BSONObj forced = run("{forceerror: 1}");
    EXPECT_EQ("exception: forced error", forced.getField("errmsg").str());
    EXPECT_EQ(10038, forced.getField("code").numberInt());
}

TEST_F(CommandTest, AdminOnlyCommandsRunOnlyOnAdminUnlessFromReplication) {
    const BSONObj refused = run("{dispatchTestSecret: 1}");
    EXPECT_EQ("dispatchTestSecret may only be run against the admin database.", refused.getField("errmsg").str());
    EXPECT_EQ(13, refused.getField("code").numberInt());
    EXPECT_EQ(1.0, run("{dispatchTestSecret: 1}", "admin").getField("ok").numberDouble());
    // The same request on the same kind of database as the refused one, let through because the
    // last argument marks it as coming from replication.
    EXPECT_EQ(1.0, dispatch("test.$cmd", fromjson("{dispatchTestSecret: 1}"), true).getField("ok").numberDouble());
}

TEST_F(CommandTest, TheCommandCounterCountsTimeRefusalsButNotAuthorizationRefusals) {
    const long long before = globalOpCounters.command();
    run("{dispatchTestSecret: 1}");
    EXPECT_EQ(before, globalOpCounters.command());
    run("{ping: 1, maxTimeMS: -1}");
    run("{forceerror: 1}");
    // Only the last two requests count: the refused time limit and the command that throws. The
    // admin-only refusal before them left the counter at its old value.
    EXPECT_EQ(before + 2, globalOpCounters.command());
    const long long replBefore = replOpCounters.command();
    dispatch("test.$cmd", fromjson("{ping: 1}"), true);
    EXPECT_EQ(replBefore + 1, replOpCounters.command());
    // The replicated ping went to the replication counter alone, so this one still stands at
    // before + 2.
    EXPECT_EQ(before + 2, globalOpCounters.command());
}

TEST_F(CommandTest, ASecretNeverReachesTheLogAtAnyLevel) {
    // Raised so that the detailed log lines, which show command documents, are written at all.
    const unittest::LogLevel verbose(5);
    const unittest::LogCapture logged;
    run("{dispatchTestSecret: 1, key: 'hunter2'}", "admin");
    // Wrapped, so the redaction has to find the command inside "query" to blank its key.
    run("{query: {dispatchTestSecret: 1, key: 'hunter2'}}", "admin");
    run("{query: {authenticate: 1, user: 'u', nonce: 'n0nce', key: 'hunter2'}}", "admin");
    run("{createUser: 'u', pwd: 'hunter2'}", "admin");
    EXPECT_EQ(0, logged.count("hunter2"));
    EXPECT_EQ(0, logged.count("n0nce"));
    // Lower bounds that keep the zero counts above from passing merely because nothing was logged.
    EXPECT_LE(2, logged.count("run command admin.$cmd"));
    EXPECT_LE(1, logged.count("command: { dispatchTestSecret: 1, key: \"xxx\" }"));
}

// The operation's record keeps the request as redactedRequest shows it,
// with the command's own redaction, whether the request wraps its command
// or not.
TEST_F(CommandTest, TheOperationRecordHoldsTheRequestAsRedactedRequestShowsIt) {
    // The fourth request names a command without a redaction of its own, and yet its "pwd" must
    // not be recorded. The last holds no secret and checks only that record and redactedRequest
    // agree.
    const char* const requests[] = {
        "{dispatchTestSecret: 1, key: 'hunter2'}",
        "{query: {dispatchTestSecret: 1, key: 'hunter2'}, $readPreference: {mode: 'primary'}}",
        "{$query: {dispatchTestSecret: 1, key: 'hunter2', pwd: 'hunter2'}}",
        "{dispatchTestSilentFailure: 1, key: 'shown', pwd: 'hunter2'}",
        "{getnonce: 1, key: 'shown'}",
    };
    for (const char* json : requests) {
        const BSONObj request = fromjson(json);
        dispatch("admin.$cmd", request);
        CurOp* const curop = cc().curop();
        ASSERT_NE(curop, nullptr);
        const std::string recorded = curop->debug().query.toString();
        EXPECT_EQ(recorded, redactedRequest("admin", request).toString()) << json;
        // Checked besides the equality, which would also hold if both texts showed the secret.
        EXPECT_EQ(recorded.find("hunter2"), std::string::npos) << json;
    }
}

TEST_F(CommandTest, ListCommandsShowsPrimaryNamesWithTheirProperties) {
    const BSONObj reply = run("{listCommands: 1}");
    const BSONObj commands = reply.getField("commands").embeddedObject();
    EXPECT_TRUE(commands.hasFieldNamed("buildInfo"));
    // The lower-case spelling is missing from the list but still runs the command, as the version
    // comparison below shows.
    EXPECT_FALSE(commands.hasFieldNamed("buildinfo"));
    EXPECT_FALSE(commands.getField("ping").embeddedObject().hasFieldNamed("slaveOverrideOk"));
    EXPECT_EQ("{ help: \"get a list of all db commands\", slaveOk: true, adminOnly: false }",
              commands.getField("listCommands").embeddedObject().toString());
    EXPECT_EQ(run("{buildinfo: 1}").getField("version").str(), run("{buildInfo: 1}").getField("version").str());
    EXPECT_EQ(254, run("{availablequeryoptions: 1}").getField("options").numberInt());
}

}  // namespace
}  // namespace telvo
