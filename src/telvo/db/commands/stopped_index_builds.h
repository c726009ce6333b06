// The index builds a command stops before it changes a collection, and
// their restart. stopIndexBuildsOf halts the in-progress builds of one
// collection (optionally only those of one index name or key pattern); a
// StoppedIndexBuilds keeps their specifications and restarts them in the
// background when it goes out of scope, on every way out of the command,
// an exception included, unless the command says the builds are not to
// come back (release).
//
// Used under a write lock, on the command's thread.
#pragma once

#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"

namespace telvo {

// Halts the builds whose operation inserts into "<db>.system.indexes" an
// index of the collection ns, and, for each field of narrowing, only those
// whose index spec has that value under "insert.<field>" (as
// "insert.name"). Returns their specifications in the order halted.
std::vector<BSONObj> stopIndexBuildsOf(const std::string& dbname,
                                       const std::string& ns,
                                       const BSONObj& narrowing = BSONObj());

// The builds of the collection that the first field of cmdObj names in
// database dbname; none when that field is not a string.
std::vector<BSONObj> stopIndexBuildsOfFirstField(const std::string& dbname, const BSONObj& cmdObj);

class StoppedIndexBuilds {
public:
    StoppedIndexBuilds() = default;
    explicit StoppedIndexBuilds(std::vector<BSONObj> specs) : _specs(std::move(specs)) {}
    // Restarts whatever is still held, each build on its own thread.
    ~StoppedIndexBuilds();

    StoppedIndexBuilds(const StoppedIndexBuilds&) = delete;
    StoppedIndexBuilds& operator=(const StoppedIndexBuilds&) = delete;

    // Restarts the builds now, each spec's "ns" set to ns first when ns is
    // not empty; nothing is left to restart afterwards.
    void restartOn(const std::string& ns = std::string());
    // Holds more stopped builds.
    void add(std::vector<BSONObj> specs) {
        _specs.insert(_specs.end(), specs.begin(), specs.end());
    }
    // Gives the specifications up: they are not restarted.
    std::vector<BSONObj> release();

    const std::vector<BSONObj>& specs() const {
        return _specs;
    }

private:
    std::vector<BSONObj> _specs;
};

}  // namespace telvo
