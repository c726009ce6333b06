/*
 * Exercises the three functions of the legacy write-concern step without a network. The first two
 * tests call the command builder and the reply stripper directly on literal documents. The last
 * drives the whole step through a FakeDispatch, whose callback answers by host name and whose sent
 * list keeps the commands for inspection.
 */
#include "telvo/s/cluster_write/legacy_write_concern.h"

#include <gtest/gtest.h>

#include "telvo/bson/json.h"
#include "telvo/s/cluster_write/batch_write_test_support.h"
#include "telvo/unittest/same_document.h"

namespace telvo {
namespace {

using cluster_write_test::FakeDispatch;

TEST(LegacyWriteConcernTest, TheCommandPointsAtTheHostsLastWrite) {
    const OID election = OID::from("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c");
    const BSONObj built = buildGLECommandWithOpTime(fromjson("{w: 2}"), OpTime(5, 1), election);
    EXPECT_TRUE(unittest::sameDocument(
        BSONObjBuilder().append("getLastError", 1).append("w", 2).appendOpTime("wOpTime", OpTime(5, 1)).append(
            "wElectionId", election).obj(),
        built));
    // A client document that already names the command, in lower case, keeps that name as its
    // first field and gets no second one: getlasterror, w, wOpTime and wElectionId make the four
    // fields counted below. The default OpTime and OID are appended as well.
    const BSONObj own = buildGLECommandWithOpTime(fromjson("{getlasterror: 1, w: 2}"), OpTime(), OID());
    EXPECT_EQ(own.firstElement().fieldNameSlice(), "getlasterror");
    EXPECT_EQ(own.nFields(), 4);
}

TEST(LegacyWriteConcernTest, RepliesAreStrippedToTheirWriteConcern) {
    // In the first case ok is 1, so code 64 is dropped while the null err stays. In the third ok
    // is 0, so code 79 stays, but err 'other' is no replication time-out and goes.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{ok: 1, err: null, n: 3, wtimeout: true, code: 64}", "{ok: 1, wtimeout: true, err: null}"},
        {"{ok: 1, err: 'timeout', updatedExisting: true}", "{ok: 1, err: 'timeout'}"},
        {"{ok: 0, errmsg: 'x', code: 79, err: 'other'}", "{ok: 0, errmsg: 'x', code: 79}"},
    };
    for (const auto& [reply, stripped] : cases)
        EXPECT_TRUE(unittest::sameDocument(fromjson(stripped), stripNonWriteConcernInfo(fromjson(reply)))) << reply;
}

TEST(LegacyWriteConcernTest, EveryHostIsAskedAndFailuresAreCollected) {
    HostOpTimeMap hosts;
    // Inserted out of order on purpose of the check below, which expects a:1 as the first reply.
    for (const char* name : {"b", "a", "c"})
        hosts[ConnectionString(HostAndPort(name, 1))] = HostWriteTime{OpTime(1, 1), OID()};
    FakeDispatch dispatch([](const std::string& host, const std::string&, const BSONObj&) {
        if (host == "a:1")
            return StatusWith<BSONObj>(fromjson("{ok: 1, err: 'timeout', wtimeout: true, n: 2}"));
        if (host == "b:1")
            return StatusWith<BSONObj>(fromjson("{ok: 1, err: null}"));
        // Only c:1 gets here, so a single failure is collected and the status keeps its code,
        // HostUnreachable, behind the added context.
        return StatusWith<BSONObj>(ErrorCode::HostUnreachable, "down");
    });
    std::vector<HostWriteConcernReply> replies;
    Status status = enforceWriteConcernOnHosts(&dispatch, "test", fromjson("{w: 2}"), hosts, &replies);
    EXPECT_EQ(status.code(), ErrorCode::HostUnreachable);
    EXPECT_EQ(status.reason(), "could not enforce write concern :: caused by :: HostUnreachable down");
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].host, "a:1");
    EXPECT_EQ(replies[0].errorText, "timeout");
    EXPECT_EQ(replies[1].errorText, "");
    EXPECT_EQ(dispatch.sent[0].command.getField("w").numberInt(), 2);

    FakeDispatch allDown([](const std::string&, const std::string&, const BSONObj&) {
        return StatusWith<BSONObj>(ErrorCode::HostUnreachable, "down");
    });
    // With three failures the code becomes MultipleErrorsOccurred and the reasons are joined.
    replies.clear();
    status = enforceWriteConcernOnHosts(&allDown, "test", fromjson("{w: 2}"), hosts, &replies);
    EXPECT_EQ(status.code(), ErrorCode::MultipleErrorsOccurred);
    EXPECT_NE(status.reason().find(":: and ::HostUnreachable down"), std::string::npos) << status.reason();
    EXPECT_TRUE(replies.empty());
    // Without hosts the result is OK even though this dispatcher fails every command.
    EXPECT_TRUE(enforceWriteConcernOnHosts(&allDown, "test", BSONObj(), HostOpTimeMap(), &replies).isOK());
}

}  // namespace
}  // namespace telvo
