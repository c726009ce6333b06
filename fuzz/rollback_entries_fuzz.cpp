// Fuzz target: untrusted bytes as an oplog entry that a rolling-back member
// reads: from its sync source, for the time and hash the common-point walk
// compares, and from its own oplog, classified into the rollback's plan.
// Bytes that are not one valid document are no document (the connection and
// the data files refuse them first). Each reader answers with a value, a
// DBException or, for an entry that cannot be rolled back, rsfatal; a plan
// holds only documents with a namespace and an "_id", and every namespace
// it names becomes one rollback-file entry without a separator. A crash, an
// over-read, undefined behaviour or a broken promise is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/db/repl/oplog/rs_rollback.h"
#include "telvo/foundation/assert_util.h"

namespace {

void checkFileEntry(const std::string& ns) {
    const std::string entry = telvo::rollbackFileNamespace(ns);
    if (entry.find('/') != std::string::npos || entry.find('\\') != std::string::npos ||
        entry.find('\0') != std::string::npos || entry.empty() != ns.empty() || (!entry.empty() && entry[0] == '.'))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace telvo;
    fuzz::initLibrary();
    const std::unique_ptr<char[]> bytes = fuzz::validDocument(data, size);
    if (!bytes)
        return 0;
    const BSONObj entry(bytes.get());

    (void)rollbackEntryTime(entry).toStringPretty();
    try {
        (void)rollbackEntryPoint(entry);
    } catch (const DBException&) {
    }

    RollbackPlan plan;
    try {
        rollbackRefetch(plan, entry);
    } catch (const rsfatal&) {
    } catch (const DBException&) {
    }
    for (const RollbackDocRef& d : plan.refetchDocs) {
        if (d.ns.empty() || d._id().eoo())
            std::abort();
        checkFileEntry(d.ns);
    }
    for (const auto* names : {&plan.dropCollections, &plan.resyncCollections}) {
        for (const std::string& ns : *names)
            checkFileEntry(ns);
    }
    return 0;
}
