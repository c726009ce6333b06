/*
 * Reads fields out of shard replies and hands back copies made with getOwned, so the results stay
 * valid once the reply's buffer is gone. Wrong types mostly read as empty or zero; a split key
 * that is not a document throws.
 */
#include "telvo/s/routing/chunk_request_replies.h"

#include <cmath>
#include <limits>

#include "telvo/bson/bsonelement.h"

namespace telvo {

void appendSplitKeys(const BSONObj& reply, std::vector<BSONObj>& splitPoints) {
    const BSONElement splitKeys = reply.getField("splitKeys");
    if (!splitKeys.isABSONObj())
        return;
    for (BSONObjIterator it(splitKeys.Obj()); it.hasMore();)
        splitPoints.push_back(it.next().Obj().getOwned());
}

std::optional<BSONObj> firstSplitKey(const BSONObj& reply) {
    BSONObjIterator splitKeys(reply.getObjectField("splitKeys"));
    if (!splitKeys.hasMore())
        return std::nullopt;
    // Looks at the first element alone: [{a: 5}, 3] gives {a: 5}, where appendSplitKeys would
    // throw at the 3.
    return splitKeys.next().Obj().getOwned();
}

std::optional<SuggestedMigration> suggestedMigration(const BSONObj& splitReply) {
    if (!splitReply.hasFieldNamed("shouldMigrate"))
        return std::nullopt;
    SuggestedMigration migration;
    migration.range = splitReply.getObjectField("shouldMigrate").getOwned();
    migration.min = migration.range.getObjectField("min").getOwned();
    migration.max = migration.range.getObjectField("max").getOwned();
    return migration;
}

int dataSizeFromReply(const BSONObj& reply) {
    const double bytes = reply.getField("size").numberDouble();
    // NaN compares false with both ends below and would reach the cast, which is undefined for it
    // as for values out of range.
    if (std::isnan(bytes))
        return 0;
    if (bytes >= static_cast<double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (bytes <= static_cast<double>(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return static_cast<int>(bytes);
}

}  // namespace telvo
