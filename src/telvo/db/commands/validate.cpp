// The validate command: a read-only walk over the on-disk structures of one
// collection (its NamespaceDetails entry, the extent chain, optionally every
// record and document, the deleted-record lists and the finished indexes)
// that reports what it finds. Damage is a verdict ("valid": false with the
// faults in "errors"), not a failure of the command; only a missing
// database or collection, or an interruption of the run, fails it.
//
// Every location the walk follows was read from a file that may be damaged:
// each structure is resolved through a range check against its data file
// before any of it is read, and every chain is bounded, so damage ends that
// part of the walk with an error naming the location and the file.
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "telvo/bson/bson_validate.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_access_method.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/commands/commands.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/kill_current_op.h"
#include "telvo/db/storage/extent.h"
#include "telvo/db/storage/extent_manager.h"
#include "telvo/db/storage/record.h"
#include "telvo/db/structure/catalog/deleted_record_lists.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/foundation/hex.h"
#include "telvo/foundation/unaligned.h"
#include "telvo/logger/log.h"
#include "telvo/util/options/server_options.h"

namespace telvo {
namespace {

// Records from this number on are not remembered for the deleted-list
// comparison, which bounds the walk's memory.
constexpr int kValidateRememberedRecords = 1000000;
constexpr StringData kValidateAdvice =
    "ns corrupt. See http://docs.telvo.example.org/manual/administration/backups/#restore-data-after-an-unclean-shutdown";
// The smallest stored document: a length and the terminating NUL.
constexpr int kValidateMinDocumentSize = 5;
// Equals 16 * 1024 * 1024 + 16 * 1024. scanRecords refuses a stored size above this before
// validateBSON sees the document.
constexpr int kValidateMaxDocumentSize = 16793600;

// An exception that says the run was stopped (a kill, a time limit, the
// shutdown) rather than that the data is damaged.
bool isValidateInterruption(const DBException& e) {
    // A catch block that gets true here rethrows, so a stopped run leaves the command as an error
    // and is not written into the verdict by fail().
    const int code = e.getCode();
    return code == ErrorCode::Interrupted || code == ErrorCode::ExceededTimeLimit || code == 11600;
}

// The stored structures of one database, each resolved only after its
// bytes are known to lie inside an open data file.
class CheckedStorage {
public:
    explicit CheckedStorage(ExtentManager& extents) : _extents(extents) {
        // Taken once, before the walk starts; maxChainLength derives its limits from this total.
        _totalFileBytes = _extents.fileSize();
    }

    // The extent at loc; a user exception naming the file when its header
    // lies outside the file or its signature is wrong.
    const Extent& extentAt(const DiskLoc& loc) const {
        // The range check has to come before isOk(), which already reads the signature from the
        // header. Only the header is covered: extent.length is still an unchecked number from the
        // file, so users of the extent's contents need checks of their own.
        const Extent& e = *static_cast<const Extent*>(bytesAt(loc, Extent::HeaderSize));
        if (!e.isOk())
            uassertFailed(ErrorCode::InvalidLength, "bad extent signature " + integerToHex(e.magic) + " at " +
                                                        _extents.locationInFile(loc));
        return e;
    }

    // Only Record::HeaderSize bytes are known to be readable, which is enough for the length and
    // the next link. Anything behind the header needs a further bytesAt call.
    const DeletedRecord& deletedRecordAt(const DiskLoc& loc) const {
        return *static_cast<const DeletedRecord*>(bytesAt(loc, Record::HeaderSize));
    }

    // Turns the extent manager's range check into an exception, so callers can chain lookups and
    // leave the handling to the catch block of their section. The reason text goes on unchanged,
    // for example "the 16 bytes at 0:7fff0000 in data file ...".
    const void* bytesAt(const DiskLoc& loc, long long length) const {
        StatusWith<const char*> bytes = _extents.checkedBytesAt(loc, length);
        if (!bytes.isOK())
            uassertFailed(ErrorCode::InvalidLength, bytes.getStatus().reason());
        return bytes.getValue();
    }

    std::string locationInFile(const DiskLoc& loc) const {
        return _extents.locationInFile(loc);
    }

    // No chain of structures of at least minSize bytes can have more links
    // than this without visiting one twice.
    long long maxChainLength(int minSize) const {
        // With 1600 bytes of files and links of at least 16 bytes this gives 1600 / 16 + 1 = 101.
        // The added one makes up for the rounding down and keeps the limit above zero for small
        // files. minSize must not be zero.
        return _totalFileBytes / minSize + 1;
    }

private:
    ExtentManager& _extents;
    long long _totalFileBytes = 0;
};

// A null location is a normal answer for a collection without extents and is not looked up. Any
// other location goes through extentAt, so this throws when the extent cannot be read.
std::string extentLine(const CheckedStorage& storage, const DiskLoc& loc) {
    if (loc.isNull())
        return "null";
    return loc.toString() + " ns:" + storage.extentAt(loc).nsDiagnostic.toString();
}

// Counters and verdict of one walk.
struct ValidateWalk {
    // Goes from true to false and is not set back, so a later section that finds nothing wrong
    // cannot hide an earlier fault.
    bool valid = true;
    BSONArrayBuilder errors;
    // Records a fault and lets the caller carry on; a section that cannot continue throws instead,
    // and its catch block calls this with the exception's text.
    void fail(const std::string& text) {
        errors.append(text);
        valid = false;
    }
};

// The records of the extents, in chain order and in each extent by its
// record links, with the figures of the scan.
struct RecordScan {
    int found = 0;
    int outOfOrder = 0;
    int invalidObjects = 0;
    long long bytesWithHeaders = 0;
    long long bytesWithoutHeaders = 0;
    long long bsonBytes = 0;
    long long quantized = 0;
    long long powerOf2 = 0;
    // Stays empty when no scan was asked for, and then walkDeletedLists has nothing to compare
    // against.
    std::set<DiskLoc> remembered;
};

// The record at loc of the extent at extentLoc, checked to lie inside it;
// a user exception naming the record and the file otherwise.
const Record& checkedRecordAt(const CheckedStorage& storage,
                              const DiskLoc& extentLoc,
                              const Extent& extent,
                              const DiskLoc& loc) {
    // One past the extent's last byte, computed in 64 bits because a damaged length near the top
    // of the int range would overflow a 32-bit sum.
    const long long extentEnd = static_cast<long long>(extentLoc.getOfs()) + extent.length;
    // Leaves by exception, so the code after each check below can rely on the check having passed.
    const auto damaged = [&](const std::string& problem) {
        uassertFailed(ErrorCode::InvalidLength,
                      "bad record " + storage.locationInFile(loc) + " of extent " + extentLoc.toString() + ": " + problem);
    };
    // The position is judged before a byte of the record is read: same file as the extent, behind
    // the extent's header, and with room for a whole record header before the end.
    if (loc.a() != extentLoc.a() || loc.getOfs() < extentLoc.getOfs() + Extent::HeaderSize ||
        loc.getOfs() + static_cast<long long>(Record::HeaderSize) > extentEnd)
        damaged("it does not lie inside the extent");
    // Lying inside the extent is not enough to read the header, since the extent's length comes
    // from the same file and may itself be wrong; this checks against the file.
    const Record& r = *static_cast<const Record*>(storage.bytesAt(loc, Record::HeaderSize));
    const long long length = r.lengthWithHeaders();
    // For an extent at offset 8192 of length 4096 the end is 12288, so a record at 8368 may be at
    // most 3920 bytes long. The lower bound keeps the net length, computed later by subtracting
    // the header, from going negative.
    if (length < Record::HeaderSize || loc.getOfs() + length > extentEnd)
        damaged("its length " + std::to_string(length) + " does not fit the extent");
    return r;
}

// Throws at the first record or link it cannot trust, which ends the scan for the remaining
// extents too. The figures gathered up to then stay in scan, and the caller still reports them.
void scanRecords(const std::string& ns,
                 const CheckedStorage& storage,
                 const std::vector<DiskLoc>& extentChain,
                 bool full,
                 bool capped,
                 ValidateWalk& walk,
                 RecordScan& scan) {
    // Declared outside the extent loop, so the first record of an extent is compared with the last
    // one of the extent before it.
    DiskLoc previous;
    for (const DiskLoc& extentLoc : extentChain) {
        const Extent& extent = storage.extentAt(extentLoc);
        // Each record takes at least its header, so an extent of 4096 bytes with 16-byte headers
        // allows 4096 / 16 + 1 = 257 steps. Links that form a loop are caught on step 258.
        const long long maxRecords = extent.length / Record::HeaderSize + 1;
        long long inExtent = 0;
        for (DiskLoc loc = extent.firstRecord; !loc.isNull();) {
            if (++inExtent > maxRecords)
                uassertFailed(ErrorCode::InvalidLength,
                              "the record links of extent " + storage.locationInFile(extentLoc) + " do not end");
            const Record& r = checkedRecordAt(storage, extentLoc, extent, loc);
            ++scan.found;
            // found was already raised, so at most 999,999 locations are kept. Later records are
            // still counted and checked, but one that is also on a deleted list goes unnoticed
            // there.
            if (scan.found < kValidateRememberedRecords)
                scan.remembered.insert(loc);
            // Counts steps backwards in location order: 0:3000, 0:4000, 0:2000 gives one. The
            // caller accepts a single such step.
            if (capped) {
                if (loc < previous)
                    ++scan.outOfOrder;
                previous = loc;
            }
            const int length = r.lengthWithHeaders();
            scan.bytesWithHeaders += length;
            scan.bytesWithoutHeaders += length - Record::HeaderSize;
            // Rounding leaves the length unchanged exactly when it already is a multiple the
            // allocator hands out.
            if (length == roundUpToAllocationQuantum(length))
                ++scan.quantized;
            // The length counts when rounding up one byte less leads back to it, which makes it
            // one of the sizes the rounding returns.
            if (length == roundUpToBucketSize(length - 1))
                ++scan.powerOf2;
            if (full) {
                const int netLength = length - Record::HeaderSize;
                // A BSON document starts with its own total size as a 32-bit integer, and nothing
                // here guarantees that the record's data is aligned for a direct read.
                const auto documentSize = loadUnaligned<std::int32_t>(r.data());
                Status status = Status::OK();
                // All three limits are needed before validateBSON is told how far it may read. A
                // claimed size of 1 << 20 = 1048576 is below the general maximum and is caught by
                // the record's net length; a negative size fails the first test, so the cast to
                // unsigned further down sees positive values only.
                if (documentSize < kValidateMinDocumentSize || documentSize > kValidateMaxDocumentSize ||
                    documentSize > netLength)
                    status = Status(ErrorCode::InvalidLength,
                                    "a document of " + std::to_string(documentSize) +
                                        " bytes does not fit its record of " + std::to_string(netLength) +
                                        " bytes at " + storage.locationInFile(loc));
                else
                    status = validateBSON(r.data(), static_cast<std::uint64_t>(documentSize));
                if (!status.isOK()) {
                    // One entry in "errors" stands for all bad documents of the run, while each
                    // one is counted and logged. Two damaged documents give invalidObjects 2 and a
                    // single error.
                    if (scan.invalidObjects == 0)
                        walk.fail("invalid bson object detected (see logs for more info)");
                    walk.valid = false;
                    ++scan.invalidObjects;
                    log() << "Invalid bson detected in " << ns << ": " << status.reason();
                } else {
                    // Sums valid documents only: 20 documents of 42 bytes each give 840.
                    scan.bsonBytes += documentSize;
                }
            }
            // A link holds just an offset, so the chain stays in its file, and -1 ends it. Any
            // other value, however wild, is taken as it is and judged by checkedRecordAt on the
            // next round.
            loc = r.nextOfs() == -1 ? DiskLoc() : DiskLoc(loc.a(), r.nextOfs());
        }
    }
}

// The header lines. An unreadable end extent is a fault of the
// data, reported like the others.
void appendHeaderLines(const NamespaceDetails& details, const CheckedStorage& storage, ValidateWalk& walk,
                       BSONObjBuilder& result) {
    if (details.isCapped()) {
        result.append("capped", true);
        result.appendFittingNumber("max", details.maxCappedDocs());
    }

    for (const auto& [field, loc] : {std::pair<const char*, DiskLoc>("firstExtent", details.firstExtent()),
                                     std::pair<const char*, DiskLoc>("lastExtent", details.lastExtent())}) {
        // Guarded per field, so an unreadable first extent does not keep the last one out of the
        // reply.
        try {
            // extentLine runs before append does, so when it throws the field has not been added
            // yet and the catch block can add it with the bare location.
            result.append(field, extentLine(storage, loc));
        } catch (const DBException& e) {
            result.append(field, loc.toString());
            walk.fail(std::string("exception reading '") + field + "': " + e.what());
        }
    }
}

// The extent chain, remembered in extentChain for the record scan
// up to the first extent that cannot be read. Returns the extents counted.
int walkExtentChain(const NamespaceDetails& details, const CheckedStorage& storage, bool full, ValidateWalk& walk,
                    std::vector<DiskLoc>& extentChain, BSONArrayBuilder& extentsArray) {
    // Also serves as the zero-based number in the error text. When the first extent's next link
    // leads past the file, the first is already counted and the fault is reported for extent 1.
    int extentCount = 0;
    try {
        const long long maxExtents = storage.maxChainLength(Extent::MinSize);
        if (!details.firstExtent().isNull()) {
            // Resolved for the checks alone. If either end is unreadable the walk stops at extent
            // 0 with nothing remembered, and a record scan then finds no records.
            storage.extentAt(details.firstExtent());
            storage.extentAt(details.lastExtent());
        }
        for (DiskLoc loc = details.firstExtent(); !loc.isNull();) {
            if (extentCount >= maxExtents)
                uassertFailed(ErrorCode::InvalidLength, "the extent chain does not end");
            const Extent& extent = storage.extentAt(loc);
            if (full)
                extentsArray.append(extent.dump());
            // validates() writes its faults into errors itself, so the flag is cleared directly;
            // fail() would add another entry.
            if (!extent.validates(loc, &walk.errors))
                walk.valid = false;
            // Remembered even when validates() found faults, because the header was readable and
            // the records may still be worth scanning.
            extentChain.push_back(loc);
            const DiskLoc next = extent.xnext;
            // Looking up the next extent can throw here, before the current one is counted. The
            // error then carries the current extent's number, and extentChain holds one extent
            // more than the returned count.
            if (extentCount > 0 && !next.isNull() && storage.extentAt(next).xprev != loc)
                walk.fail("'xprev' pointer " + storage.extentAt(next).xprev.toString() + " in extent " +
                          next.toString() + " does not point to extent " + loc.toString());
            // The chain has ended, so this extent must be the one the collection's entry names as
            // its last.
            if (next.isNull() && loc != details.lastExtent())
                walk.fail("'lastExtent' pointer " + details.lastExtent().toString() +
                          " does not point to last extent in list " + loc.toString());
            loc = next;
            ++extentCount;
            // Throws when the run was stopped; the catch block below passes that on.
            killCurrentOp.checkForInterrupt();
        }
    } catch (const DBException& e) {
        if (isValidateInterruption(e))
            throw;
        walk.fail("exception validating extent " + std::to_string(extentCount) + ": " + e.what());
    }
    return extentCount;
}

// The end extents' details and their outward pointers.
void checkEndExtents(const NamespaceDetails& details, const CheckedStorage& storage, ValidateWalk& walk,
                     BSONObjBuilder& result) {
    // Names the end being read for the catch block, so it has to change before the last extent is
    // touched.
    const char* part = "firstExtent";
    try {
        if (!details.firstExtent().isNull()) {
            const Extent& first = storage.extentAt(details.firstExtent());
            result.append("firstExtentDetails", first.dump());
            if (!first.xprev.isNull())
                walk.fail("'xprev' pointer in 'firstExtent' " + details.firstExtent().toString() + " is " +
                          first.xprev.toString() + ", should be null");
        }
        part = "lastExtent";
        // With a single extent both ends are the same one, already reported above, so
        // "lastExtentDetails" is left out of the reply.
        if (!details.lastExtent().isNull() && details.lastExtent() != details.firstExtent()) {
            const Extent& last = storage.extentAt(details.lastExtent());
            result.append("lastExtentDetails", last.dump());
            if (!last.xnext.isNull())
                walk.fail("'xnext' pointer in 'lastExtent' " + details.lastExtent().toString() + " is " +
                          last.xnext.toString() + ", should be null");
        }
    } catch (const DBException& e) {
        if (isValidateInterruption(e))
            throw;
        walk.fail(std::string("exception processing '") + part + "': " + e.what());
    }
}

// The record scan and its figures, in scan mode only.
void appendRecordScan(const std::string& ns, const NamespaceDetails& details, const CheckedStorage& storage,
                      const std::vector<DiskLoc>& extentChain, bool full, ValidateWalk& walk, RecordScan& scan,
                      BSONObjBuilder& result) {
    try {
        scanRecords(ns, storage, extentChain, full, details.isCapped(), walk, scan);
    } catch (const DBException& e) {
        if (isValidateInterruption(e))
            throw;
        // The exception already names the record or extent and the file, so no prefix is added.
        // The lines below still run and report the figures up to the point of damage.
        walk.fail(e.what());
    }
    // Once the collection has looped, record order is no longer judged and the figure is left out.
    if (details.isCapped() && !details.capLooped()) {
        result.append("cappedOutOfOrder", scan.outOfOrder);
        if (scan.outOfOrder > 1)
            walk.fail("too many out of order records");
    }
    result.append("objectsFound", scan.found);
    if (full)
        result.append("invalidObjects", scan.invalidObjects);
    result.appendFittingNumber("nQuantizedSize", scan.quantized);
    result.appendFittingNumber("nPowerOf2QuantizedSize", scan.powerOf2);
    result.appendFittingNumber("bytesWithHeaders", scan.bytesWithHeaders);
    result.appendFittingNumber("bytesWithoutHeaders", scan.bytesWithoutHeaders);
    if (full)
        result.appendFittingNumber("bytesBson", scan.bsonBytes);
}

// The deleted-record lists, each bucket guarded on its own.
void walkDeletedLists(const NamespaceDetails& details, const CheckedStorage& storage, const RecordScan& scan,
                      bool full, ValidateWalk& walk, BSONObjBuilder& result) {
    BSONArrayBuilder bucketSizesArray;
    int deletedCount = 0;
    int onDeletedList = 0;
    long long deletedSize = 0;
    // With 64 MiB of files and 16-byte headers this is 67108864 / 16 + 1 = 4194305 links for each
    // bucket.
    const long long maxDeleted = storage.maxChainLength(Record::HeaderSize);
    for (int i = 0; i < Buckets; ++i) {
        try {
            DiskLoc loc = details.deletedListEntry(i);
            int k = 0;
            while (!loc.isNull()) {
                // Done before the block is read, so a record that is also on a list is counted
                // even if following its supposed next link then fails.
                if (scan.remembered.count(loc))
                    ++onDeletedList;
                ++deletedCount;
                if (loc.isOutOfRange()) {
                    // In a capped collection bucket 1 may hold a location that is not valid
                    // without this being damage. Elsewhere such a pointer is a fault, such as
                    // 600000:0 reported with "bucket: 5 k: 0". Either way the bucket ends here,
                    // keeping the k blocks read so far.
                    if (!(details.isCapped() && !loc.isValid() && i == 1))
                        walk.fail("bad pointer in deleted record list: " + loc.toString() +
                                  " bucket: " + std::to_string(i) + " k: " + std::to_string(k));
                    break;
                }
                if (k >= maxDeleted)
                    uassertFailed(ErrorCode::InvalidLength, "the deleted record list does not end");
                const DeletedRecord& d = storage.deletedRecordAt(loc);
                deletedSize += d.lengthWithHeaders();
                loc = d.nextDeleted();
                ++k;
                killCurrentOp.checkForInterrupt();
            }
            // A bucket whose walk threw adds no entry, so after damage a position in
            // "delBucketSizes" need not match the bucket number.
            bucketSizesArray.append(k);
        } catch (const DBException& e) {
            if (isValidateInterruption(e))
                throw;
            walk.fail("exception in deleted chain for bucket " + std::to_string(i) + ": " + e.what());
        }
    }
    result.append("deletedCount", deletedCount);
    result.appendFittingNumber("deletedSize", deletedSize);
    if (full)
        result.appendArray("delBucketSizes", bucketSizesArray.arr());
    // The comparison works only after a record scan; otherwise the count stays zero and this is
    // skipped.
    if (onDeletedList > 0)
        walk.fail(std::to_string(onDeletedList) + " records from datafile are in deleted list");
}

// The key count of every index.
void validateIndexes(Collection* collection, ValidateWalk& walk, BSONObjBuilder& result) {
    IndexCatalog* indexes = collection->getIndexCatalog();
    result.append("nIndexes", indexes->numIndexesReady());
    int idx = 0;
    try {
        BSONObjBuilder keysPerIndex;
        IndexCatalog::IndexIterator it = indexes->getIndexIterator(false);
        while (it.more()) {
            const IndexDescriptor* descriptor = it.next();
            log() << "validating index " << descriptor->indexNamespace();
            IndexAccessMethod* method = indexes->getIndex(descriptor);
            verify(method);
            long long keys = 0;
            // Its status says nothing the key count does not.
            (void)method->validate(&keys);
            keysPerIndex.appendFittingNumber(descriptor->indexNamespace(), keys);
            // Raised after the index is done, so the error below carries the zero-based number of
            // the index that failed.
            ++idx;
        }
        // Added once all indexes were walked; if one throws, the reply has no "keysPerIndex".
        result.append("keysPerIndex", keysPerIndex.obj());
    } catch (const DBException& e) {
        if (isValidateInterruption(e))
            throw;
        walk.fail("exception during index validate idxn " + std::to_string(idx) + ": " + e.what());
    }
}

// The order of the sections matters: the extent walk fills extentChain for the record scan, and
// the scan fills the set of locations the deleted lists are compared with.
void validateCollectionStorage(const std::string& ns,
                               Collection* collection,
                               const BSONObj& cmdObj,
                               BSONObjBuilder& result) {
    const bool full = cmdObj.getField("full").trueValue();
    // full implies the record scan; scandata alone counts and measures records without reading
    // their documents.
    const bool scanData = full || cmdObj.getField("scandata").trueValue();
    const NamespaceDetails& details = *collection->details();
    const CheckedStorage storage(collection->getDatabase()->getExtentManager());
    ValidateWalk walk;

    appendHeaderLines(details, storage, walk, result);

    std::vector<DiskLoc> extentChain;
    BSONArrayBuilder extentsArray;
    const int extentCount = walkExtentChain(details, storage, full, walk, extentChain, extentsArray);

    result.append("extentCount", extentCount);
    if (full)
        result.appendArray("extents", extentsArray.arr());
    // These four are the collection's own stored figures, not results of the walk. In a healthy
    // collection "datasize" can be compared with "bytesWithoutHeaders" from the scan.
    result.appendFittingNumber("datasize", details.dataSize());
    result.appendFittingNumber("nrecords", details.numRecords());
    result.append("lastExtentSize", details.lastExtentSize());
    result.append("padding", details.paddingFactor());

    // The sections below handle their own faults; this catches an assertion that still gets out of
    // one and keeps it a verdict. An interruption rethrown by a section passes through here as
    // well.
    try {
        checkEndExtents(details, storage, walk, result);
        RecordScan scan;
        if (scanData)
            appendRecordScan(ns, details, storage, extentChain, full, walk, scan, result);
        walkDeletedLists(details, storage, scan, full, walk, result);
        validateIndexes(collection, walk, result);
    } catch (const AssertionException& e) {
        if (isValidateInterruption(e))
            throw;
        walk.fail("exception during validate");
    }

    // Added last because any section may still change them. An interrupted run does not get this
    // far, so its reply carries neither a verdict nor advice.
    result.append("valid", walk.valid);
    result.appendArray("errors", walk.errors.arr());
    if (!full)
        result.append("warning", "Some checks omitted for speed. use {full:true} option to do more thorough scan.");
    if (!walk.valid)
        result.append("advice", kValidateAdvice);
}

class ValidateCmd final : public Command {
public:
    // A read lock suffices because the walk changes nothing in storage, but it does follow stored
    // links that must not move between steps.
    ValidateCmd() : Command("validate", {.lock = LockType::kRead, .slaveOk = true}) {}
    void help(std::ostream& help) const override {
        help << "Validate contents of a namespace by scanning its data structures for correctness.  Slow.\n"
                "Add full:true option to do a more thorough check";
    }
    void addRequiredPrivileges(const std::string& dbname, const BSONObj& cmdObj,
                               std::vector<Privilege>* out) override {
        out->push_back(Privilege(parseResourcePattern(dbname, cmdObj), ActionType::validate));
    }
    bool run(const std::string& dbname, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override {
        const BSONElement first = cmdObj.firstElement();
        // If the first element is not a string the name becomes just "test." for database test; no
        // collection is found under it and the command fails with "ns not found".
        const std::string ns = dbname + "." + (first.type() == String ? first.str() : std::string());
        if (!serverGlobalParams.quiet)
            log() << "CMD: validate " << ns;
        Client::Context* const context = cc().getContext();
        // A missing context is treated like a missing database, so the check below covers both.
        Database* const db = context ? context->db() : nullptr;
        if (!db) {
            errmsg = "ns nout found";
            return false;
        }
        Collection* const collection = db->getCollection(ns);
        if (!collection) {
            errmsg = "ns not found";
            return false;
        }
        result.append("ns", ns);
        validateCollectionStorage(ns, collection, cmdObj, result);
        // Success means the walk was carried out; a damaged collection also gets here and is told
        // apart by "valid" in the reply.
        return true;
    }
} validateCmd;

}  // namespace
}  // namespace telvo
