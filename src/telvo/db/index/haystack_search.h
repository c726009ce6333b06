// GeoHaystackSearchCommand: the body of the "geoSearch" command, which finds
// the documents of one kind near a point through the collection's haystack
// index. The request names the collection in its first field and carries
// "near" (a document or array of x and y), "maxDistance", "search" (a
// document holding the wanted value of the index's other field) and an
// optional "limit" (default 50); the reply gets "results" and "stats" from
// HaystackAccessMethod::searchCommand.
//
// run is called on the client's thread with the database read lock held and
// a context on the database; the object has no state.
#pragma once

#include <string>

#include "telvo/bson/bsonobj.h"

namespace telvo {

class BSONObjBuilder;

class GeoHaystackSearchCommand {
public:
    // The default "limit".
    static constexpr int kDefaultLimit = 50;

    // False with errmsg "can't find ns" (no current database or no such
    // collection), "no geoSearch index" or "more than 1 geosearch index".
    // User errors 13318 ("near" neither a document nor an array), 13319
    // ("maxDistance" not a number), 13320 ("search" not a document), and
    // those of HaystackAccessMethod::searchCommand. A first field that is not
    // a string names no collection.
    bool run(const std::string& dbname, const BSONObj& cmdObj, int options, std::string& errmsg,
             BSONObjBuilder& result, bool fromRepl);
};

}  // namespace telvo
