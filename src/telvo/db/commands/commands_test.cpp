/*
 * Exercises Command through small commands that the tests build and register themselves, since
 * construction alone enters an object in the process-wide registry. Most tests run a table of
 * inputs against literal expected text. Two generate inputs from a fixed seed and compare the
 * result with a second way of computing it. The registry is shared by all tests in the process and
 * keeps bare pointers that destruction does not remove, so test commands are static locals with
 * names of their own. The last test walks the whole lookup map and so also calls whatever commands
 * earlier tests left there.
 */
#include "telvo/db/commands/commands.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/bson/mutable/document.h"
#include "telvo/db/commands/write_commands_test_support.h"
#include "telvo/unittest/differential_cases.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/log_capture.h"

namespace telvo {
namespace {

// A command of the test's own, registered under a name of the test's.
class NamedTestCommand : public Command {
public:
    // The web flag and old name come here in the opposite order to the base constructor's. An
    // empty old name registers nothing extra, and the default lock 0 means no lock.
    explicit NamedTestCommand(StringData name, StringData oldName = StringData(), bool web = false, int lock = 0)
        : Command(name, web, oldName), _lock(lock) {}
    bool run(const std::string&, BSONObj&, int, std::string&, BSONObjBuilder&, bool) override {
        return true;
    }
    // Answers from _lock because the base constructor used here takes no lock and would leave the
    // property at the write lock.
    int lockType() const override {
        return _lock;
    }
    bool slaveOk() const override {
        return true;
    }
    void help(std::ostream& help) const override {
        help << helpText;
    }
    // Must be overridden even though it declares nothing: the base version ends the process when
    // the authorization check reaches it.
    void addRequiredPrivileges(const std::string&, const BSONObj&, std::vector<Privilege>*) override {}
    std::string helpText = "no help defined";

private:
    // Holds a LockType number: -1 read, 0 none, 1 write.
    int _lock;
};

TEST(CommandRegistryTest, ASecondCommandOfANameWarnsOnceAndReplacesTheFirst) {
    static NamedTestCommand first("registryTestDuplicate");
    // Capturing starts after the first registration, so the one line counted below can only come
    // from the second object.
    const unittest::LogCapture logged;
    static NamedTestCommand second("registryTestDuplicate");
    EXPECT_EQ(1, logged.count("warning: 2 commands with name: registryTestDuplicate"));
    EXPECT_EQ(&second, Command::findCommand("registryTestDuplicate"));
    // Indexing inserts a null entry for a missing name, which would still fail this comparison.
    EXPECT_EQ(&second, (*Command::commandsByBestName)["registryTestDuplicate"]);
}

TEST(CommandRegistryTest, AnOldNameTakesOverAPrimaryNameInTheLookupMapOnly) {
    static NamedTestCommand owner("registryTestOwner");
    const unittest::LogCapture logged;
    // The old name is written to the lookup map only. A lookup of registryTestOwner now gives
    // usurper, while the map of primary names still holds owner, and no duplicate warning is
    // logged.
    static NamedTestCommand usurper("registryTestUsurper", "registryTestOwner");
    EXPECT_EQ(0, logged.count("warning"));
    EXPECT_EQ(&usurper, Command::findCommand("registryTestOwner"));
    EXPECT_EQ(&owner, (*Command::commandsByBestName)["registryTestOwner"]);
}

TEST(CommandRegistryTest, LookupIsExactAndAnUnknownNameLocksForWriting) {
    // Lock -1 differs from both the class default 0 and the answer 1 for an unknown name, so the
    // first check can pass only if the command was really found.
    static NamedTestCommand reader("registryTestReader", "", false, -1);
    EXPECT_EQ(-1, Command::lockTypeOfCommand("registryTestReader"));
    EXPECT_EQ(nullptr, Command::findCommand("registrytestreader"));
    EXPECT_EQ(1, Command::lockTypeOfCommand("registryTestNoSuchCommand"));
}

// Two cases are easy to break. A byte such as 0x80 must sort after 'a', which a signed char
// comparison would reverse. The empty name and a name holding one NUL share the first byte 0, so
// only the whole comparison puts the empty one first.
TEST(CommandRegistryTest, NamesOrderAsStringsDoOverGeneratedNames) {
    // Short names over a few bytes, high and NUL bytes among them, so that
    // first bytes and lengths tie often.
    const char bytes[] = {'a', 'b', 'B', '\0', '\x7f', '\x80', '\xff'};
    // A fixed seed gives the same names on each run, so a failure can be reproduced. Lengths run
    // from 0 to 3.
    std::mt19937 random(20261231);
    std::vector<std::string> names{""};
    for (int i = 0; i < 300; ++i) {
        std::string name;
        for (int length = static_cast<int>(random() % 4); length > 0; --length)
            name.push_back(bytes[random() % sizeof(bytes)]);
        names.push_back(name);
    }
    const Command::NameLess less;
    for (const std::string& a : names) {
        for (const std::string& b : names) {
            if (less(a, b) != (a < b)) {
                ADD_FAILURE() << "NameLess(\"" << a << "\", \"" << b << "\") is " << less(a, b);
                // Stops at the first mismatch, as one broken rule could otherwise report thousands
                // of the 301 x 301 pairs.
                return;
            }
        }
    }
}

TEST(CommandRegistryTest, TestOnlyCommandsDoNotExistWithoutTheSwitch) {
    // The checks below mean something only while the switch is off, so a process started with it
    // on stops here.
    ASSERT_EQ(0, enableTestCommands);
    EXPECT_EQ(nullptr, Command::findCommand("configureFailPoint"));
    EXPECT_EQ(nullptr, Command::findCommand("_hashBSONElement"));
}

TEST(CommandNamespaceTest, TheNamespaceAndResourceFollowTheFirstElement) {
    static NamedTestCommand c("namespaceTestCommand");
    // An empty collection name still yields "test.", whose dot makes the pattern an exact
    // namespace. A first value that is not a string yields plain "test", hence a database pattern.
    const struct {
        const char* cmd;
        const char* ns;
        MatchType kind;
    } cases[] = {
        {"{count: 'c'}", "test.c", MatchType::matchExactNamespace},
        {"{dropDatabase: 1}", "test", MatchType::matchDatabaseName},
        {"{count: ''}", "test.", MatchType::matchExactNamespace},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.cmd);
        EXPECT_EQ(row.ns, c.parseNamespace("test", fromjson(row.cmd)));
        const ResourcePattern pattern = c.parseResourcePattern("test", fromjson(row.cmd));
        EXPECT_EQ(row.kind, pattern.matchType());
        // A database pattern and a namespace pattern keep their text in different accessors, so
        // the kind decides which one is read.
        EXPECT_EQ(row.ns, pattern.isDatabasePattern() ? pattern.databaseToMatch().toString() : pattern.ns().ns());
    }
}

TEST(CommandNamespaceTest, AFullyQualifiedNamespaceNeedsACollectionPart) {
    // The database part may be empty, as ".x" shows, and "local.oplog.$main" passes despite its
    // '$'. The text comes back unchanged, without the "db" argument in front.
    for (const char* accepted : {"a.b", ".x", "local.oplog.$main", "local.oplog.rs"}) {
        SCOPED_TRACE(accepted);
        EXPECT_EQ(accepted, Command::parseFullyQualifiedNamespace("db", fromjson(std::string("{c: '") + accepted + "'}")));
    }
    const struct {
        BSONObj cmd;
        const char* found;
    } refused[] = {{fromjson("{c: 'a.b$c'}"), "\"a.b$c\""}, {fromjson("{c: 'a.'}"), "\"a.\""},
                   {fromjson("{c: 'ab'}"), "\"ab\""}, {fromjson("{c: 5}"), "5"}};
    for (const auto& row : refused) {
        SCOPED_TRACE(row.cmd.toString());
        try {
            Command::parseFullyQualifiedNamespace("db", row.cmd);
            // Reached only when nothing was thrown; without it an accepted bad name would pass
            // silently.
            ADD_FAILURE() << "accepted";
        } catch (const UserException& e) {
            EXPECT_EQ(17005, e.getCode());
            EXPECT_EQ(std::string("Main argument to c must be a fully qualified namespace string.  Found: ") +
                          row.found,
                      e.what());
        }
    }
}

TEST(CommandReplyTest, StatusFieldsAreWrittenOnce) {
    // Each field is guarded separately. With {ok: 1} already present and a failure reported, ok
    // stays the integer 1, yet errmsg is still added. On success the message "x" is dropped.
    const struct {
        const char* before;
        bool ok;
        const char* message;
        const char* after;
    } cases[] = {
        {"{}", true, "x", "{ ok: 1.0 }"},
        {"{}", false, "", "{ ok: 0.0, errmsg: \"\" }"},
        {"{ok: 1}", false, "m", "{ ok: 1, errmsg: \"m\" }"},
        {"{errmsg: 'own'}", false, "m", "{ errmsg: \"own\", ok: 0.0 }"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.before);
        BSONObjBuilder b;
        b.appendElements(fromjson(row.before));
        Command::appendCommandStatus(b, row.ok, row.message);
        EXPECT_EQ(row.after, b.obj().toString());
    }
}

TEST(CommandReplyTest, AFailedStatusAddsItsCodeUnlessOneIsThere) {
    BSONObjBuilder plain;
    EXPECT_FALSE(Command::appendCommandStatus(plain, Status(ErrorCode::BadValue, "bad")));
    EXPECT_EQ("{ ok: 0.0, errmsg: \"bad\", code: 2 }", plain.obj().toString());
    BSONObjBuilder coded;
    // The code set beforehand wins over the status's 2, and the other two fields are still
    // appended after it.
    coded.append("code", 7);
    Command::appendCommandStatus(coded, Status(ErrorCode::BadValue, "bad"));
    EXPECT_EQ("{ code: 7, ok: 0.0, errmsg: \"bad\" }", coded.obj().toString());
    BSONObjBuilder good;
    EXPECT_TRUE(Command::appendCommandStatus(good, Status::OK()));
    EXPECT_EQ("{ ok: 1.0 }", good.obj().toString());
}

TEST(CommandReplyTest, AReplyReadsBackAsTheStatusItStandsFor) {
    // Code 8 is UnknownError and 78 CommandResultSchemaViolation. A failed reply with code 0 must
    // read as 8, because 0 would turn the failure into an OK status.
    const struct {
        const char* reply;
        int code;
        const char* reason;
    } cases[] = {
        {"{ok: 1}", 0, ""},
        {"{ok: true, errmsg: 'ignored'}", 0, ""},
        {"{ok: 0}", 8, ""},
        {"{ok: 0, errmsg: 5}", 8, "errmsg: 5"},
        {"{ok: 0, errmsg: 'gone', code: 13}", 13, "gone"},
        {"{ok: 0, code: 0}", 8, ""},
        {"{errmsg: 'x'}", 78, "No \"ok\" field in command result { errmsg: \"x\" }"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.reply);
        const Status status = Command::getStatusFromCommandResult(fromjson(row.reply));
        EXPECT_EQ(row.code, static_cast<int>(status.code()));
        EXPECT_EQ(row.reason, status.reason());
    }
}

TEST(CommandWebRowTest, TheRowShowsFlagsAndAnEscapedHelpText) {
    static NamedTestCommand c("webRowTestCommand", "", true, -1);
    // The default help text gives an empty cell. In a link, the target keeps the whole address,
    // while the visible text loses the fragment and shows '+' as a space.
    const struct {
        std::string help;
        std::string cell;
    } cases[] = {
        {"no help defined", ""},
        {"a<b {x:1}\nnext", "a&lt;b <code>{x:1}</code><br>next"},
        {"see http://host/a+b#frag end", "see <a href=\"http://host/a+b#frag\">http://host/a b</a> end"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.help);
        c.helpText = row.help;
        std::ostringstream out;
        c.writeWebHelpRow(out);
        EXPECT_EQ("\n<tr><td><a href=\"/webRowTestCommand?text=1\">webRowTestCommand</a></td>\n<td>R S </td><td>" +
                      row.cell + "</td></tr>\n",
                  out.str());
    }
}

// A command of the test's own that hides its "secret" fields itself, and
// says nothing of its redaction.
class SelfRedactingTestCommand final : public NamedTestCommand {
public:
    // Leaves declareRedactionCoveredByCommonSecrets uncalled on purpose: with it, redactedCopy
    // could skip the pass below and show the secret.
    SelfRedactingTestCommand() : NamedTestCommand("selfRedactingTestCommand") {}
    void redactForLogging(MutableDocument* cmdObj) override {
        // Visits top-level fields only; a "secret" inside a nested document is not touched by this
        // pass.
        for (Element e = cmdObj->root().leftChild(); e.ok(); e = e.rightSibling()) {
            if (e.getFieldName() == "secret")
                (void)e.setValueString("hidden");
        }
    }
};

TEST(CommandRedactionTest, ACopyHidesTheCommandsOwnSecretsAndTheCommonOnes) {
    // The generated test registers an object of this name too, so either test can run alone. The
    // later one replaces the earlier in the lookup map, and both behave alike.
    static SelfRedactingTestCommand selfRedacting;
    const struct {
        const char* command;
        const char* db;
        const char* request;
        const char* shown;
    } cases[] = {
        {"getnonce", "admin", "{getnonce: 1}", "{ getnonce: 1 }"},
        {"getnonce", "test", "{getnonce: 1, pwd: 'p', key: 'k'}", "{ getnonce: 1, pwd: \"xxx\", key: \"k\" }"},
        {"authenticate", "admin", "{authenticate: 1, nonce: 'n', user: 'u', key: 'k'}",
         "{ authenticate: 1, nonce: \"xxx\", user: \"u\", key: \"xxx\" }"},
        {"authenticate", "test", "{authenticate: {ns: 'system.users'}, key: 'k', user: 'u'}",
         "{ authenticate: \"xxx\", key: \"xxx\", user: \"xxx\" }"},
        // Another first field: the command's own pass hides its key and nonce.
        {"authenticate", "test", "{user: 'u', authenticate: 1, key: 'k', nonce: 5}",
         "{ user: \"u\", authenticate: 1, key: \"xxx\", nonce: \"xxx\" }"},
        {"selfRedactingTestCommand", "test", "{selfRedactingTestCommand: 1, secret: 's', pwd: 'p'}",
         "{ selfRedactingTestCommand: 1, secret: \"hidden\", pwd: \"xxx\" }"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.request);
        Command* c = Command::findCommand(row.command);
        ASSERT_NE(c, nullptr);
        const BSONObj request = fromjson(row.request);
        EXPECT_EQ(row.shown, c->redactedCopy(row.db, request).toString());
        // Checking both roads against the same literal catches an error they share, which
        // comparing them with each other would miss.
        EXPECT_EQ(row.shown, c->redactedCopyRebuilt(row.db, request).toString());
    }
}

// A random value of a generated request: scalars, the redaction marker and
// documents and arrays that hold secret names.
void appendRequestValue(BSONObjBuilder& b, StringData name, std::mt19937& random) {
    // The value "xxx" matters because hiding it changes nothing, so a copy can equal its request
    // even where a secret name is present.
    switch (random() % 6) {
        case 0:
            b.append(name, static_cast<int>(random() % 10));
            break;
        case 1:
            b.append(name, "xxx");
            break;
        case 2:
            b.append(name, "v");
            break;
        case 3:
            b.append(name, DOC("key" << "k" << "pwd" << "p"));
            break;
        case 4:
            b.appendArray(name, fromjson("{'0': 'xxx', '1': 1}"));
            break;
        default:
            b.append(name, DOC("ns" << "system.users"));
            break;
    }
}

// Where a command declared that its own pass changes nothing, the copy left
// without it must hold the bytes of the copy rebuilt through it: every
// registered command, those that redact fields of their own and those that
// do not, over requests named by the command and by other fields.
TEST(CommandRedactionTest, GeneratedRequestsOfEveryCommandRedactAsTheRebuiltCopy) {
    static SelfRedactingTestCommand selfRedacting;
    // Has to run before the loop, which covers only commands already in the map.
    unittest::registerWriteCommandsOnce();
    ASSERT_NE(Command::commandsByName, nullptr);
    for (const char* declared : {"getnonce", "authenticate", "insert", "update", "delete"})
        ASSERT_NE(Command::findCommand(declared), nullptr) << declared;
    std::mt19937 random(20261221);
    const char* const names[] = {"key", "nonce", "pwd", "payload", "credentials", "user", "secret", "mechanism",
                                 "a", "query"};
    const int rounds = unittest::differentialCases(12);
    int compared = 0;
    int hidden = 0;
    // The map holds old names too, so a command with one is visited under each name, and its
    // requests use that name.
    for (const auto& [name, c] : *Command::commandsByName) {
        for (int round = 0; round < rounds; ++round) {
            BSONObjBuilder b;
            // Of eight outcomes, 0 puts another field before the command's name, 1 wraps the name
            // inside "query", and the remaining six put the name first.
            const unsigned first = random() % 8;
            if (first == 0)
                b.append("other", 1);
            else if (first == 1)
                b.append("query", BSONObjBuilder().append(name, 1).append("key", "k").obj());
            if (first != 1)
                appendRequestValue(b, name, random);
            const int fields = static_cast<int>(random() % 5);
            // Names are drawn with replacement, so a request may repeat a field. The 10 must match
            // the length of names.
            for (int i = 0; i < fields; ++i)
                appendRequestValue(b, names[random() % 10], random);
            const BSONObj request = b.obj();
            for (const char* db : {"test", "admin"}) {
                const BSONObj shown = c->redactedCopy(db, request);
                const BSONObj rebuilt = c->redactedCopyRebuilt(db, request);
                // Comparing bytes also catches differences in type or field order that printed
                // text might not make plain.
                ASSERT_TRUE(shown.binaryEqual(rebuilt))
                    << name << " on " << db << ": " << request.toString() << " gave " << shown.toString() << " not "
                    << rebuilt.toString();
                ++compared;
                hidden += !shown.binaryEqual(request);
            }
        }
    }
    // Requests with secrets and without are both met.
    EXPECT_GT(hidden, compared / 10);
    // With 1000 copies compared, between 101 and 899 must differ from their request; otherwise the
    // agreement above would prove little.
    EXPECT_LT(hidden, compared - compared / 10);
}

}  // namespace
}  // namespace telvo
