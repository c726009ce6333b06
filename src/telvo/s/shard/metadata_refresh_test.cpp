/*
 * Checks the refresh decision as a plain function, with no sharding state, locks or config
 * servers. One table lists the versions before, after and remote with the outcome expected, and a
 * single loop runs each row through chooseMetadataRefreshOutcome. The rows cover equal, higher and
 * lower versions within an epoch, changed epochs and absent metadata on either side.
 */
#include "telvo/s/shard/metadata_refresh.h"

#include <gtest/gtest.h>

#include <string>

namespace telvo {
namespace metadata_refresh_test {

// Only the inequality of the three epochs matters to the decision, not their order.
const OID kEpoch1("5a0000000000000000000001");
const OID kEpoch2("5a0000000000000000000002");
const OID kEpoch3("5a0000000000000000000003");

ChunkVersion v(int major, int minor, const OID& epoch) {
    return ChunkVersion(major, minor, epoch);
}
// A default version has no epoch and stands for absent metadata.
const ChunkVersion kNone;

TEST(MetadataRefreshOutcomeTest, TheLoadedVersionAgainstWhatIsHeldBeforeAndAfterTheLoad) {
    using Outcome = MetadataRefreshOutcome;
    // The versions stand in the order of the function's parameters; swapping two would still
    // compile.
    struct Case {
        const char* what;
        ChunkVersion before, after, remote;
        Outcome expected;
    } cases[] = {
        {"first load of a sharded collection", kNone, kNone, v(5, 0, kEpoch1), Outcome::New},
        {"a newer version of the same epoch", v(3, 0, kEpoch1), v(3, 0, kEpoch1), v(5, 2, kEpoch1), Outcome::Newer},
        {"a newer minor only", v(3, 0, kEpoch1), v(3, 0, kEpoch1), v(3, 1, kEpoch1), Outcome::Newer},
        {"an equal version keeps the local one", v(5, 0, kEpoch1), v(5, 0, kEpoch1), v(5, 0, kEpoch1),
         Outcome::Kept},
        {"a concurrent refresh installed newer meanwhile", v(3, 0, kEpoch1), v(6, 0, kEpoch1), v(5, 0, kEpoch1),
         Outcome::Kept},
        {"the collection was dropped and recreated", v(3, 0, kEpoch1), v(3, 0, kEpoch1), v(1, 0, kEpoch2),
         Outcome::Replaced},
        {"another epoch though numerically lower", v(9, 0, kEpoch1), v(9, 0, kEpoch1), v(1, 0, kEpoch2),
         Outcome::Replaced},
        {"the collection is gone", v(3, 0, kEpoch1), v(3, 0, kEpoch1), kNone, Outcome::Dropped},
        {"not sharded here nor there", kNone, kNone, kNone, Outcome::Kept},
        {"the local epoch changed during the load", v(3, 0, kEpoch1), v(1, 0, kEpoch2), v(4, 0, kEpoch3),
         Outcome::Changed},
        {"the local entry vanished during the load", v(3, 0, kEpoch1), kNone, v(4, 0, kEpoch1), Outcome::Changed},
        {"the local entry changed to the loaded epoch", v(3, 0, kEpoch1), v(1, 0, kEpoch2), v(2, 0, kEpoch2),
         Outcome::Newer},
        {"the local entry appeared during a load that found nothing", kNone, v(1, 0, kEpoch2), kNone,
         Outcome::Changed},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the row's text tells which one
    // failed.
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<int>(c.expected),
                  static_cast<int>(chooseMetadataRefreshOutcome(c.before, c.after, c.remote)))
            << c.what;
    }
}

}  // namespace metadata_refresh_test
}  // namespace telvo
