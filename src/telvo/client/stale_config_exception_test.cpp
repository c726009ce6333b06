/*
 * Pins the message text, the codes, the namespace and the versions of the stale configuration
 * exceptions, built both from an error document and from plain values. The expected strings are
 * spelled out in full, so a change to the message format or to the text form of a version shows up
 * here.
 */
#include "telvo/client/stale_config_exception.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"

namespace telvo {
namespace {

const OID kEpoch("0123456789abcdef01234567");
// The text form of a default OID, as it appears in versions that were given no epoch.
const std::string kUnsetEpoch(24, '0');

// An error document as a shard writes it: "$err", "code", "ns", then the
// received and wanted versions in their object forms.
BSONObj staleError(const ChunkVersion& received, const ChunkVersion& wanted) {
    BSONObjBuilder error;
    error.append("$err", "stale");
    // The document carries the send-side code on purpose visible to the receive-side tests: the
    // exception's own code must not be taken from it.
    error.append("code", 13388);
    error.append("ns", "db.c");
    received.appendTo(error, "vReceived");
    wanted.appendTo(error, "vWanted");
    return error.obj();
}

TEST(StaleConfigExceptionTest, ReceiveSideReadsTheErrorDocument) {
    const RecvStaleConfigException e(
        "findN stale config", staleError(ChunkVersion(1, 0, OID()), ChunkVersion(2, 0, OID())));
    // The code comes from the exception class, not from the 13388 in the document.
    EXPECT_EQ(e.getCode(), 9996);
    EXPECT_EQ(std::string(e.what()),
              "findN stale config ( ns : db.c, received : 1|0||" + kUnsetEpoch + ", wanted : 2|0||" + kUnsetEpoch +
                  ", recv )");
    EXPECT_EQ(e.getns(), "db.c");
    EXPECT_EQ(e.getVersionReceived().toString(), "1|0||" + kUnsetEpoch);
    EXPECT_EQ(e.getVersionWanted().toString(), "2|0||" + kUnsetEpoch);
    EXPECT_FALSE(e.justConnection());
}

TEST(StaleConfigExceptionTest, ErrorDocumentVersionsKeepTheirEpochs) {
    // Major, minor and epoch all differ from their defaults here, so a part lost in reading the
    // document would change the text.
    const RecvStaleConfigException e("m", staleError(ChunkVersion(1, 2, kEpoch), ChunkVersion(3, 4, kEpoch)), true);
    EXPECT_EQ(e.getVersionReceived().toString(), "1|2||0123456789abcdef01234567");
    EXPECT_EQ(e.getVersionWanted().toString(), "3|4||0123456789abcdef01234567");
    EXPECT_TRUE(e.justConnection());
}

TEST(StaleConfigExceptionTest, MalformedErrorDocumentsGiveUnknownAndEmptyVersions) {
    const std::string emptyVersions = "received : 0|0||" + kUnsetEpoch + ", wanted : 0|0||" + kUnsetEpoch;
    BSONObjBuilder numericNs;
    // Both fields are present but of the wrong type, which must give the same result as the empty
    // document next to it in the loop.
    numericNs.append("ns", 5).append("vReceived", "x");
    for (const BSONObj& error : {BSONObj(), numericNs.obj()}) {
        const RecvStaleConfigException e("m", error);
        EXPECT_EQ(std::string(e.what()), "m ( ns : <unknown>, " + emptyVersions + ", recv )");
        EXPECT_EQ(e.getns(), "");
        EXPECT_FALSE(e.getVersionReceived().isSet());
    }
}

TEST(StaleConfigExceptionTest, MessageNamesTheSideByCode) {
    struct Case {
        int code;
        const char* side;
    };
    const ChunkVersion received(1, 1, kEpoch);
    const ChunkVersion wanted(2, 0, kEpoch);
    // 63 belongs to neither variant and shows that "recv" is the default for any code but 13388.
    for (const Case& c : std::vector<Case>{{13388, "send"}, {9996, "recv"}, {63, "recv"}}) {
        const StaleConfigException e("db.c", "m", c.code, received, wanted);
        EXPECT_EQ(e.getCode(), c.code);
        EXPECT_EQ(std::string(e.what()),
                  std::string("m ( ns : db.c, received : 1|1||0123456789abcdef01234567, wanted : "
                              "2|0||0123456789abcdef01234567, ") +
                      c.side + " )");
    }
    const SendStaleConfigException send("db.c", "m", received, wanted);
    EXPECT_EQ(send.getCode(), 13388);
    EXPECT_NE(std::string(send.what()).find(", send )"), std::string::npos);
}

TEST(StaleConfigExceptionTest, IsASevereAssertionWithItsOwnPrefix) {
    const SendStaleConfigException send("db.c", "m", ChunkVersion(), ChunkVersion());
    const RecvStaleConfigException recv("m", BSONObj());
    // Copying through the base type drops the derived class, yet code, text and prefix must
    // survive, since they all live in the base.
    const StaleConfigException copy(recv);
    for (const StaleConfigException* e : {static_cast<const StaleConfigException*>(&send),
                                          static_cast<const StaleConfigException*>(&recv), &copy}) {
        EXPECT_TRUE(e->isSevere());
        EXPECT_FALSE(e->isUserCaused());
        std::stringstream prefix;
        e->writeKindPrefix(prefix);
        EXPECT_EQ(prefix.str(), "stale sharding config exception: ");
    }
    EXPECT_EQ(copy.getCode(), 9996);
    EXPECT_EQ(std::string(copy.what()), std::string(recv.what()));
}

TEST(StaleConfigExceptionTest, IsCaughtAsAnAssertion) {
    try {
        throw SendStaleConfigException("db.c", "version changed", ChunkVersion(1, 0, kEpoch), ChunkVersion());
    } catch (const AssertionException& e) {
        EXPECT_EQ(e.getCode(), 13388);
        // The handler catches by reference, so the thrown object is still whole and the cast can
        // reach the namespace.
        const auto* stale = dynamic_cast<const StaleConfigException*>(&e);
        ASSERT_NE(stale, nullptr);
        EXPECT_EQ(stale->getns(), "db.c");
    }
}

}  // namespace
}  // namespace telvo
