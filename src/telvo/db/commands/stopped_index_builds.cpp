/*
 * Finds running index builds by matching their operation description, halts them, and can start
 * them again from their specifications. The criteria are built in one place, and the variant for a
 * command's first field merely derives the namespace. The specifications then sit in an object
 * that hands them out once, by restart or by release, and is empty afterwards.
 */
#include "telvo/db/commands/stopped_index_builds.h"

#include <utility>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/index_builder.h"
#include "telvo/logger/log.h"

namespace telvo {

std::vector<BSONObj> stopIndexBuildsOf(const std::string& dbname, const std::string& ns, const BSONObj& narrowing) {
    BSONObjBuilder criteria;
    criteria.append("ns", dbname + ".system.indexes");
    criteria.append("op", "insert");
    criteria.append("insert.ns", ns);
    for (BSONObjIterator it(narrowing); it.hasMore();) {
        const BSONElement e = it.next();
        criteria.appendAs(e, std::string("insert.") + e.fieldName());
    }
    return IndexBuilder::killMatchingIndexBuilds(criteria.obj());
}

std::vector<BSONObj> stopIndexBuildsOfFirstField(const std::string& dbname, const BSONObj& cmdObj) {
    const BSONElement first = cmdObj.firstElement();
    if (first.type() != String)
        return {};
    return stopIndexBuildsOf(dbname, dbname + "." + first.str());
}

StoppedIndexBuilds::~StoppedIndexBuilds() {
    if (_specs.empty())
        return;
    // A destructor must not throw: a restart that fails is logged, and the
    // collection's unfinished builds are then left to the next start.
    try {
        restartOn();
    } catch (const std::exception& e) {
        error() << "could not restart " << _specs.size() << " stopped index build(s): " << e.what();
    }
}

void StoppedIndexBuilds::restartOn(const std::string& ns) {
    // The list is emptied before the restart, so if that throws, the destructor does not start the
    // same builds a second time.
    std::vector<BSONObj> specs = std::move(_specs);
    _specs.clear();
    if (!ns.empty()) {
        for (BSONObj& spec : specs) {
            BSONObjBuilder b;
            // The new "ns" goes first and the old one is skipped; the other fields keep their
            // order.
            b.append("ns", ns);
            for (BSONObjIterator it(spec); it.hasMore();) {
                const BSONElement e = it.next();
                if (e.fieldNameSlice() != "ns")
                    b.append(e);
            }
            spec = b.obj();
        }
    }
    IndexBuilder::restartIndexBuilds(specs);
}

std::vector<BSONObj> StoppedIndexBuilds::release() {
    return std::exchange(_specs, {});
}

}  // namespace telvo
