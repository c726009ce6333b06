// The cloner: copies a database into the database that the calling
// thread's Client::Context has open. Its source is this very process, as
// database repair needs: the source host is
// "localhost:<port>" or "127.0.0.1:<port>" of this server, and the
// documents and index specs are read straight from the open source
// database under the caller's locks. Any other source host is refused with
// an error text.
//
// Runs on the caller's thread under the global write lock (or the write
// locks of both databases); it takes no lock of its own.
#pragma once

#include <set>
#include <string>

#include "telvo/db/catalog/client_context.h"

namespace telvo {

// The options of one whole-database pass.
struct ClonerOptions {
    std::string fromDatabase;
    // Full source namespaces whose documents and indexes are not copied.
    std::set<std::string> collsToIgnore;
    bool logToOplog = true;
    bool slaveOk = false;
    bool useReplAuth = false;
    bool snapshot = true;
    bool allowYield = true;
    bool allowInterrupt = false;
    bool cloneData = true;
    bool cloneIndexes = true;
};

// One clone pass of options.fromDatabase from host into the context's
// database. False with errmsg when the pass failed; errCode, when given, is
// set to 0; clonedColls, when given, receives every source namespace the
// pass copied.
bool cloneFrom(Client::Context& context,
               const std::string& host,
               const ClonerOptions& options,
               std::string& errmsg,
               int* errCode = nullptr,
               std::set<std::string>* clonedColls = nullptr);

}  // namespace telvo
