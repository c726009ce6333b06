// Fuzz target: one find request over a few documents must answer the same
// through every index as through a collection scan. The input is a BSON
// document: "d" an array of documents (the first kMaxDocuments kept, each
// given its position as _id), "q" the query, "s" the sort, "n" the skip
// and "l" the limit. Bytes that do not validate, and requests the scan
// itself refuses, are skipped; documents an index refuses are left out of
// the collection. Every solution the planner offers and each hinted index
// runs against the scan's answer; a difference is printed and aborts the
// run as a finding. The database is closed and the directory emptied after
// every input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "telvo/bson/bson_validate.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/runner/index_scan_differential_test_support.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/foundation/assert_util.h"

namespace {

using namespace telvo;

constexpr int kMaxDocuments = 16;
constexpr const char* kNs = "fuzz.differential";

const fuzz::ScratchDir* scratch = nullptr;

int intField(const BSONObj& request, const char* name, int most) {
    const BSONElement e = request.getField(name);
    if (e.type() != NumberInt)
        return 0;
    const int value = e.numberInt();
    return value < 0 ? 0 : (value > most ? most : value);
}

// The documents of "d", each with its position as _id.
std::vector<BSONObj> documentsOf(const BSONObj& request) {
    std::vector<BSONObj> docs;
    const BSONElement list = request.getField("d");
    if (list.type() != Array)
        return docs;
    for (BSONObjIterator it(list.embeddedObject()); it.hasMore() && docs.size() < kMaxDocuments;) {
        const BSONElement member = it.next();
        if (member.type() != Object)
            continue;
        BSONObjBuilder doc;
        doc.append("_id", static_cast<int>(docs.size()));
        for (BSONObjIterator fields(member.embeddedObject()); fields.hasMore();) {
            const BSONElement field = fields.next();
            if (std::string(field.fieldName()) != "_id")
                doc.append(field);
        }
        docs.push_back(doc.obj());
    }
    return docs;
}

void runRequest(const BSONObj& request) {
    unittest::DifferentialRequest find;
    find.query = request.getObjectField("q");
    find.sort = request.getObjectField("s");
    find.skip = intField(request, "n", 100);
    find.limit = intField(request, "l", 100);
    const std::vector<BSONObj> docs = documentsOf(request);

    Lock::GlobalWrite lock;
    Client::Context context(kNs);
    const unittest::IndexScanDifferential differential(kNs);
    differential.load(context.db(), docs);
    const std::string found = differential.disagreement(context.db()->getCollection(kNs), find);
    if (found.empty())
        return;
    std::cerr << "index scan differential: " << find.toString() << "\n  documents:";
    for (const BSONObj& doc : docs)
        std::cerr << "\n    " << doc.toString();
    std::cerr << "\n  " << found << std::endl;
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::initLibrary();
    scratch = new fuzz::ScratchDir("index_scan_differential");
    storageGlobalParams.dbpath = scratch->path().string();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!validateBSON(reinterpret_cast<const char*>(data), size).isOK())
        return 0;
    const BSONObj request(reinterpret_cast<const char*>(data));
    if (static_cast<std::size_t>(request.objsize()) != size)
        return 0;
    try {
        runRequest(request.getOwned());
    } catch (const DBException&) {
    }
    fuzz::closeDatabases(scratch->path().string());
    scratch->clear();
    return 0;
}
