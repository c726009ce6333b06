// DBClientBase: the client interface through which a tool talks to a
// database, whether over a connection to a server or in-process. This is the
// part of the interface the tool framework calls; the client library
// implements it for its connections.
//
// A client object is used by one thread at a time; its owner deletes it
// through the virtual destructor.
#pragma once

#include <string>

#include "telvo/bson/bsonobj.h"

namespace telvo {

class DBClientBase {
public:
    // Lets a query run on a secondary member of a replica set.
    static constexpr int kQueryOptionSlaveOk = 4;

    virtual ~DBClientBase() = default;

    // The server the client talks to, for messages.
    virtual std::string toString() const = 0;

    // Authenticates with {db, user, pwd, mechanism}; throws UserException
    // with the server's code when it fails.
    virtual void auth(const BSONObj& params) = 0;

    // The first document of ns matching the query, or the empty document;
    // throws on a server error. fieldsToReturn may be null.
    virtual BSONObj findOne(const std::string& ns,
                            const BSONObj& query,
                            const BSONObj* fieldsToReturn,
                            int queryOptions) = 0;

    // Runs "ismaster" on "admin": whether the command succeeded; isMaster is
    // the reply's "ismaster" truth value, info (when not null) the reply.
    virtual bool isMaster(bool& isMaster, BSONObj* info) = 0;

    // Runs {<command>: 1} on the database: whether it succeeded; info gets
    // the reply.
    virtual bool simpleCommand(const std::string& dbname, BSONObj* info, const std::string& command) = 0;
};

}  // namespace telvo
