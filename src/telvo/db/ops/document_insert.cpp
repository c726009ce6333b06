/*
 * Each function changes the collection first and reports to the write listeners only once that
 * change has succeeded, so a refused write leaves no report.
 */
#include "telvo/db/ops/document_insert.h"

#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/write_listeners.h"
#include "telvo/db/storage/disk_loc.h"
#include "telvo/foundation/error_codes.h"

namespace telvo {

Status insertDocumentAndReport(Collection* collection, const std::string& ns, const BSONObj& doc) {
    const StatusWith<DiskLoc> stored = collection->insertDocument(doc, true);
    if (!stored.isOK())
        return stored.getStatus();
    // Passes the new record's location along, since a listener's refusal has to delete that very
    // record.
    logInsert(collection, stored.getValue(), ns, doc);
    return Status::OK();
}

StatusWith<bool> createIndexAndReport(Collection* collection,
                                      const std::string& ns,
                                      const BSONObj& indexDoc,
                                      bool mayInterrupt) {
    const Status status = collection->getIndexCatalog()->createIndex(indexDoc, mayInterrupt, false);
    // Must come before the isOK() test: this code is a failure status too, so in the other order
    // sending the same index document twice would return an error instead of false.
    if (status.code() == ErrorCode::IndexAlreadyExists)
        return StatusWith<bool>(false);
    if (!status.isOK())
        return StatusWith<bool>(status);
    logOp(WriteOpType::kInsert, ns.c_str(), indexDoc);
    return StatusWith<bool>(true);
}

}  // namespace telvo
