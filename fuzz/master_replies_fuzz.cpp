// Fuzz target: untrusted bytes as what a replication master sends a slave.
// Bytes that are not one valid document are no document (the connection
// refuses them before the slave sees them); a valid one is read the ways
// the slave reads the master's documents: as an oplog entry to check before
// it is applied, with its time, and as the master's listDatabases reply.
// Every reader answers with a Status or a value; an entry the check accepts
// has the fields the pull loop and the applier rely on, and a database list
// the parser accepts holds only names that may name data files. A crash,
// an over-read, undefined behaviour or a broken promise is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "fuzz_support.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/repl/master_slave/master_slave.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace telvo;
    const std::unique_ptr<char[]> bytes = telvo::fuzz::validDocument(data, size);
    if (!bytes)
        return 0;
    const BSONObj doc(bytes.get());

    if (checkPulledEntry(doc).isOK()) {
        const BSONType ts = doc.getField("ts").type();
        if ((ts != Date && ts != Timestamp) || doc.getField("op").type() != String)
            std::abort();
    }
    (void)pulledOpTime(doc).toStringWithTime();

    const auto databases = parseDatabaseList(doc);
    if (databases.isOK()) {
        for (const auto& entry : databases.getValue()) {
            if (!Database::validateDBName(entry.first).isOK())
                std::abort();
            (void)prefixPattern(entry.first);
        }
    }
    return 0;
}
