/*
 * Formats a near predicate as a single line of name=value pairs, with the spherical flag written
 * as 1 or 0.
 */
#include "telvo/db/index/geo_query.h"

#include "telvo/bson/message_stream.h"

namespace telvo {

std::string NearQuery::toString() const {
    return MessageStream() << "field=" << field << ", centroid=" << centroid << ", minDist=" << minDistance
                           << ", maxDist=" << maxDistance << ", isNearSphere=" << (isNearSphere ? 1 : 0);
}

}  // namespace telvo
