// findAndModify (old name "findandmodify"): finds one document of a
// collection and updates or removes it, answering the document as it was
// or, on request, as it became; an upsert inserts it when none matches.
// Both roads work on the catalog directly under one database write lock and
// write the record of the document they found, so that another document of
// the same _id (a collection without an _id index) is never the one written.
// Without "sort" the first match is written and summarized in the command's
// own form; with "sort" the first match in sort order is written and
// summarized as getlasterror reports a client's write.
//
// Runs under the database write lock the dispatcher takes (lock type 1);
// the one command object is only read, so any number of threads may run it.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/commands/commands.h"

namespace telvo {

class CmdFindAndModify : public Command {
public:
    CmdFindAndModify();

    bool run(const std::string& dbname, BSONObj& cmdObj, int options, std::string& errmsg, BSONObjBuilder& result,
             bool fromRepl) override;
    void help(std::ostream& help) const override;
    // find, and update, insert or remove as the request asks; user error
    // 17137 for a request that names no collection.
    void addRequiredPrivileges(const std::string& dbname, const BSONObj& cmdObj,
                               std::vector<Privilege>* out) override;

    // "value": null when not found, else doc passed through fields (whole
    // when fields is empty).
    static void appendValue(BSONObjBuilder& result, const BSONObj& doc, bool found, const BSONObj& fields);

private:
    bool runUnsorted(const std::string& ns, const BSONObj& cmdObj, std::string& errmsg, BSONObjBuilder& result);
    bool modifyUnsorted(const std::string& ns, const BSONObj& queryOriginal, const BSONObj& fields,
                        const BSONObj& update, bool upsert, bool returnNew, bool remove, BSONObjBuilder& result,
                        std::string& errmsg);
    bool runSorted(const std::string& ns, const BSONObj& cmdObj, std::string& errmsg, BSONObjBuilder& result);
};

// A query that is exactly {_id: v} with v a number, string, ObjectId, bool
// or date, or an object whose first field is no operator.
bool isExactIdQuery(const BSONObj& query);

}  // namespace telvo
