// geoNear: the documents of a collection nearest to a point, nearest first,
// each with its distance (and, on request, the indexed location that
// matched), with statistics. The collection needs exactly one 2d index, or
// else exactly one 2dsphere index; the request becomes an ordinary query
// with "$near" or "$nearSphere" on that index's field and a projection that
// asks for each result's distance and matched point.
//
// Runs under the database read lock the dispatcher takes (lock type -1),
// without yielding it. The one command object is only read, so any number
// of threads may run it.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "telvo/db/commands/commands.h"

namespace telvo {

class Collection;

class Geo2dFindNearCmd : public Command {
public:
    Geo2dFindNearCmd();

    bool run(const std::string& dbname, BSONObj& cmdObj, int options, std::string& errmsg, BSONObjBuilder& result,
             bool fromRepl) override;
    void help(std::ostream& help) const override;
    void addRequiredPrivileges(const std::string& dbname, const BSONObj& cmdObj,
                               std::vector<Privilege>* out) override;

    // The field of the collection's one 2d index, else of its one 2dsphere
    // index; false with the reason when there is none or more than one.
    static bool findGeoField(Collection* collection, std::string* fieldOut, std::string* errOut, bool* isFrom2D);
};

}  // namespace telvo
