#include "telvo/db/catalog/collection_compact.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_build_block.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/index_catalog_entry.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/dur/dur.h"
#include "telvo/db/catalog/index_access_method.h"
#include "telvo/db/operation/kill_current_op.h"
#include "telvo/db/storage/extent.h"
#include "telvo/db/storage/extent_manager.h"
#include "telvo/db/storage/record.h"
#include "telvo/db/structure/catalog/deleted_record_lists.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/unaligned.h"
#include "telvo/util/processinfo.h"
#include "telvo/util/progress_meter.h"
#include "telvo/foundation/timer.h"

namespace telvo {

namespace {

// A copied record never grows past this through padding.
constexpr unsigned kMaxPaddedRecordLength = 8 * 1024 * 1024;
constexpr unsigned kCompactInterruptCheckInterval = 128;
constexpr int kSlowPagingInMillis = 1000;
constexpr int kProgressSecondsBetweenLogs = 3;
constexpr double kDecimalBytesPerMB = 1000000.0;

std::atomic<unsigned> compactedDocumentCounter{0};

// The index being rebuilt and, when it builds in bulk, the builder that
// collects its keys until the commit.
struct IndexRebuild {
    std::unique_ptr<IndexBuildBlock> block;
    IndexAccessMethod* accessMethod = nullptr;
    std::unique_ptr<IndexAccessMethod> bulk;
};

unsigned chooseRecordLength(const CompactOptions& options,
                            const NamespaceDetails* details,
                            const Record* old,
                            const BSONObj& doc) {
    const unsigned bare = static_cast<unsigned>(doc.objsize()) + Record::HeaderSize;
    switch (options.paddingMode) {
        case CompactOptions::PRESERVE:
            return static_cast<unsigned>(old->lengthWithHeaders());
        case CompactOptions::NONE:
            if (details->isUserFlagSet(NamespaceDetails::Flag_UsePowerOf2Sizes))
                return static_cast<unsigned>(roundUpToBucketSize(static_cast<int>(bare)));
            return bare;
        case CompactOptions::MANUAL: {
            const unsigned padded = static_cast<unsigned>(options.computeRecordSize(static_cast<int>(bare)));
            if (padded < bare || padded > kMaxPaddedRecordLength)
                return bare;
            return padded;
        }
    }
    return bare;
}

// The document of the record at loc, a location read from a data file that
// may be damaged, when the size it states lies inside the file; otherwise
// the failure, naming the location and the data file. Nothing past the file
// is read.
StatusWith<const char*> documentInFile(const ExtentManager& em, const DiskLoc& loc) {
    const StatusWith<const char*> sized = em.checkedRecordData(loc, sizeof(std::int32_t));
    if (!sized.isOK())
        return sized;
    return em.checkedRecordData(loc, loadUnaligned<std::int32_t>(sized.getValue()));
}

// The document of the record at loc; nothing when validation is asked for
// and the bytes are no sound document, which a document said to run past
// its record is not (its bytes are not read). An empty document is a sound
// one.
std::optional<BSONObj> readDocument(const ExtentManager& em, const DiskLoc& loc, const Record* record, bool validate) {
    if (!validate)
        return record->toObject();
    const StatusWith<const char*> data = documentInFile(em, loc);
    if (!data.isOK() ||
        loadUnaligned<std::int32_t>(data.getValue()) > record->lengthWithHeaders() - Record::HeaderSize)
        return std::nullopt;
    try {
        BSONObj doc = record->toObject();
        if (doc.valid())
            return doc;
    } catch (const DBException&) {
    }
    return std::nullopt;
}

}  // namespace

void CompactDocWriter::write(char* buf) const {
    std::memcpy(buf, _doc.bytes(), _doc.objsize());
}

std::size_t CompactDocWriter::documentSize() const {
    return _recordLength - Record::HeaderSize;
}

BSONObj adjustIndexSpecForCompact(const BSONObj& spec) {
    BSONObjBuilder b;
    BSONObjIterator i(spec);
    while (i.hasMore()) {
        const BSONElement e = i.next();
        const StringData name = e.fieldName();
        if (name == "v" || name == "background")
            continue;
        b.append(e);
    }
    return b.obj();
}

void Collection::compactExtent(const DiskLoc& diskloc,
                               int extentNumber,
                               const std::vector<IndexAccessMethod*>& indexesToInsertTo,
                               const CompactOptions* options,
                               CompactStats* stats) {
    log() << "compact begin extent #" << extentNumber << " for namespace " << _ns << " " << diskloc.toString();

    ExtentManager* em = getExtentManager();
    {
        Extent* e = em->getExtent(diskloc);
        verify(e->isOk());
        verify(e->validates(diskloc));

        const double lengthMB = e->length / kDecimalBytesPerMB;
        log() << "compact paging in len=" << lengthMB << "MB";
        const Timer timer;
        touchPages(reinterpret_cast<const char*>(e), static_cast<std::size_t>(e->length));
        const int ms = timer.millis();
        if (ms > kSlowPagingInMillis)
            log() << "compact end paging in " << ms << "ms " << lengthMB / (ms / 1000.0) << "MB/sec";
    }

    log() << "compact copying records";
    unsigned oldSize = 0;
    unsigned oldSizeWithPadding = 0;
    long long copiedBytes = 0;
    long long copied = 0;

    InsertDeleteOptions insertOptions;
    insertOptions.logIfError = false;
    insertOptions.dupsAllowed = true;

    DiskLoc L = em->getExtent(diskloc)->firstRecord;
    while (!L.isNull()) {
        const DiskLoc oldLoc = L;
        const Record* old = em->recordFor(L);
        L = em->getNextRecordInExtent(L);
        const std::optional<BSONObj> read = readDocument(*em, oldLoc, old, options->validateDocuments);

        if (!read) {
            log() << "compact skipping corrupt document!";
            stats->invalidObjects++;
        } else {
            const BSONObj& doc = *read;
            copied++;
            const unsigned recordLength = chooseRecordLength(*options, _details, old, doc);
            const CompactDocWriter writer(doc, recordLength);
            const StatusWith<DiskLoc> status = _recordStore->insertRecord(&writer, 0);
            uassertStatusOK(status.getStatus());
            copiedBytes += em->recordFor(status.getValue())->lengthWithHeaders() - Record::HeaderSize;

            for (IndexAccessMethod* target : indexesToInsertTo)
                uassertStatusOK(target->insert(doc, status.getValue(), insertOptions, nullptr));

            oldSize += static_cast<unsigned>(doc.objsize());
            oldSizeWithPadding += static_cast<unsigned>(old->lengthWithHeaders() - Record::HeaderSize);
        }

        if (L.isNull())
            break;
        if (compactedDocumentCounter.fetch_add(1) % kCompactInterruptCheckInterval != 0)
            continue;
        const bool interrupted = !killCurrentOp.checkForInterruptNoAssert().empty();
        if (interrupted || getDur().aCommitIsNeeded()) {
            // Detach what was copied so far, so that the commit holds a
            // consistent collection and the copies are not seen twice.
            *getDur().writing(&em->getExtent(diskloc)->firstRecord) = L;
            *getDur().writing(&em->recordFor(L)->prevOfs()) = -1;
            getDur().commitIfNeeded();
            killCurrentOp.checkForInterrupt(false);
        }
    }

    verify(_details->firstExtent() == diskloc);
    verify(_details->lastExtent() != diskloc);
    {
        Extent* e = em->getExtent(diskloc);
        const DiskLoc newFirst = e->xnext;
        _details->setFirstExtent(newFirst);
        getDur().writing(&em->getExtent(newFirst)->xprev)->Null();
        getDur().writing(e)->clearLinks();
    }
    em->freeExtents(diskloc, diskloc);
    getDur().commitIfNeeded();

    const double ratio = oldSize == 0 ? 1.0 : static_cast<double>(oldSizeWithPadding) / oldSize;
    log() << "compact finished extent #" << extentNumber << " containing " << copied << " documents ("
          << copiedBytes / kDecimalBytesPerMB << "MB)"
          << " oldPadding: " << ratio << " " << static_cast<int>(ratio);
}

StatusWith<CompactStats> Collection::compact(const CompactOptions* options) {
    if (isCapped())
        return StatusWith<CompactStats>(ErrorCode::BadValue, "cannot compact capped collection");
    if (_indexCatalog.numIndexesTotal() - _indexCatalog.numIndexesReady() > 0)
        return StatusWith<CompactStats>(ErrorCode::BadValue, "cannot compact when indexes in progress");

    getDur().commitIfNeeded();

    // The chain of extents, links of a data file, is read before anything
    // is written: one that meets more extents than the files can hold is
    // refused, as its links loop.
    ExtentManager* em = getExtentManager();
    const long long maxExtents = em->maxExtentCount();
    std::vector<DiskLoc> extents;
    for (DiskLoc loc = _details->firstExtent(); !loc.isNull(); loc = em->getExtent(loc)->xnext) {
        if (static_cast<long long>(extents.size()) >= maxExtents)
            em->refuseExtentLoop(loc, maxExtents);
        extents.push_back(loc);
    }
    // So is each extent's walk over its records, links of a data file too:
    // an extent whose length runs past its file is refused (paging it in
    // would read past the file), and so is a walk that meets more records
    // than its extent can hold, as their links loop. The copying follows
    // the same links, which nothing changes before it reaches them. Without
    // validation every document is copied as it is, so one said to run past
    // its file is refused here as well.
    ScanLoopGuard recordWalk;
    for (const DiskLoc& extentLoc : extents) {
        em->scannedExtent(extentLoc);
        Record::Fields walked{};
        walked.extentOfs = extentLoc.getOfs();
        for (DiskLoc loc = em->getExtent(extentLoc)->firstRecord; !loc.isNull();
             loc = em->getNextRecordInExtent(loc)) {
            recordWalk.count(*em, loc, walked);
            if (!options->validateDocuments)
                uassertStatusOK(documentInFile(*em, loc).getStatus());
        }
    }

    // Every emptied extent goes to the database's free list, which must be
    // there before the first one leaves the collection.
    _database->_initForWrites();

    log() << "compact " << extents.size() << " extents";

    _infoCache.reset();

    std::vector<BSONObj> indexSpecs;
    {
        IndexCatalog::IndexIterator it = _indexCatalog.getIndexIterator(false);
        while (it.more()) {
            const IndexDescriptor* descriptor = it.next();
            descriptor->checkMagic();
            indexSpecs.push_back(adjustIndexSpecForCompact(descriptor->infoObj()));
        }
    }

    // Every index is built again after the drop: one whose type cannot be
    // created (a type unknown here, which data files of the older format may
    // hold) is refused here, before anything changes.
    for (const BSONObj& spec : indexSpecs) {
        const Status creatable = IndexCatalog::checkIndexTypeCanBeCreated(spec.getObjectField("key"));
        if (!creatable.isOK())
            return StatusWith<CompactStats>(creatable);
    }

    // The new space comes first, sized afresh: when none can be had, the
    // compaction fails here with nothing changed.
    Extent* const fresh = increaseStorageSize(0, true);

    log() << "compact dropping indexes";
    const Status dropped = _indexCatalog.dropAllIndexes(true);
    if (!dropped.isOK())
        return StatusWith<CompactStats>(dropped);

    getDur().commitIfNeeded();

    CompactStats stats;
    std::vector<IndexRebuild> rebuilds;
    std::vector<IndexAccessMethod*> insertTargets;
    for (const BSONObj& kept : indexSpecs) {
        killCurrentOp.checkForInterrupt(false);
        const BSONObj spec = IndexCatalog::normalizeIndexSpec(adjustIndexSpecForCompact(kept));

        IndexRebuild rebuild;
        rebuild.block = std::make_unique<IndexBuildBlock>(this, spec);
        Status status = rebuild.block->init();
        if (!status.isOK())
            return StatusWith<CompactStats>(status);
        rebuild.accessMethod = rebuild.block->getEntry()->accessMethod();
        status = rebuild.accessMethod->initializeAsEmpty();
        if (!status.isOK())
            return StatusWith<CompactStats>(status);
        rebuild.bulk.reset(rebuild.accessMethod->initiateBulk());
        insertTargets.push_back(rebuild.bulk ? rebuild.bulk.get() : rebuild.accessMethod);
        rebuilds.push_back(std::move(rebuild));
    }

    // The free space of the old extents is abandoned with them; only the new
    // extent's free block stays, so that every copy lands behind the old
    // extents.
    verify(fresh->firstRecord.isNull());
    log() << "compact orphan deleted lists";
    _details->clearDeletedLists();
    const DiskLoc freshBlock = fresh->initFreeBlock(_ns, false);
    _details->addDeletedRecord(freshBlock.drec(), freshBlock);

    _details->setStats(0, 0);

    ProgressMeter& pm = cc().curop()->setMessage("compact extent", "Extent Compacting Progress", extents.size(),
                                                 kProgressSecondsBetweenLogs);
    for (std::size_t i = 0; i < extents.size(); ++i) {
        compactExtent(extents[i], static_cast<int>(i), insertTargets, options, &stats);
        pm.hit();
    }

    verify(em->getExtent(_details->firstExtent())->xprev.isNull());
    pm.finished();

    log() << "starting index commits";
    for (IndexRebuild& rebuild : rebuilds) {
        if (!rebuild.bulk)
            continue;
        // The index was created empty above, so a refused commit means the
        // rebuilt index would be missing keys: report it rather than succeed.
        const Status committed = rebuild.accessMethod->commitBulk(rebuild.bulk.get(), false, nullptr);
        if (!committed.isOK())
            return StatusWith<CompactStats>(committed);
    }
    for (IndexRebuild& rebuild : rebuilds)
        rebuild.block->commit();

    return StatusWith<CompactStats>(stats);
}

}  // namespace telvo
