// storageDetails: the experimental command that describes how one
// collection's extents are used: per slice of an extent, the space taken by
// records, their documents and free records ("diskStorage"), or the share of
// the extent's memory pages that are resident ("pagesInRAM"). It exists only
// in a process started with enableExperimentalStorageDetailsCmd, runs under
// the database's read lock and only reads.
//
// The extents, records and free lists are read from the data files and are
// checked before use: a location outside the files, an extent or record
// that does not fit, or a chain longer than its space can hold (a cycle) is
// an error naming the file. Ranges that are empty or inverted, negative
// slicing options and more than kMaxStorageSlices slices are refused.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/commands/collection_read_command.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/kill_current_op.h"
#include "telvo/db/storage/extent.h"
#include "telvo/db/storage/extent_manager.h"
#include "telvo/db/storage/record.h"
#include "telvo/db/structure/catalog/deleted_record_lists.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/foundation/global_initializer_registerer.h"
#include "telvo/logger/log.h"
#include "telvo/util/options/server_options.h"
#include "telvo/util/processinfo.h"

namespace telvo {
namespace {

// The most slices one extent is cut into: each costs a fixed-size entry.
constexpr long long kMaxStorageSlices = 10000;
// The stored next-record offset of the last record of an extent.
constexpr int kNoNextRecordOfs = -1;
// Shared by the two refusals in run(), so a missing subcommand and a wrong one end with the same
// advice.
constexpr const char* kStorageUsageHint = "use {analyze: 'diskStorage' | 'pagesInRAM'}";

// One request's options, and later the same options fitted to one extent. run() fills in what the
// caller sent, with 0 standing for an absent granularity or numberOfSlices. analyzeExtent then
// works on a copy, clamps the offsets and sets the remaining fields, so from there on granularity,
// numberOfSlices and lastSliceLength are at least 1.
struct StorageAnalysisParams {
    // Offsets count from the first byte of the extent, header included, and the end is exclusive:
    // [176, 1000) covers 824 bytes. The defaults span a whole extent once endOfs has been cut down
    // to the extent's length.
    int startOfs = 0;
    int endOfs = INT_MAX;
    int length = 0;
    int numberOfSlices = 0;
    int granularity = 0;
    int lastSliceLength = 0;
    std::string characteristicField = "_id";
    bool processDeletedRecords = true;
    bool showRecords = false;
};

// What one slice holds, or the sum of several. A record that crosses a slice boundary is shared
// out, so the counts are doubles: one lying 40% in one slice and 60% in the next adds 0.4 and 0.6,
// and the sum over both still counts it once.
struct SliceStatistics {
    explicit SliceStatistics(long long onDisk = 0) : onDiskBytes(onDisk) {}
    SliceStatistics& operator+=(const SliceStatistics& other) {
        numEntries += other.numEntries;
        bsonBytes += other.bsonBytes;
        recBytes += other.recBytes;
        onDiskBytes += other.onDiskBytes;
        characteristicSum += other.characteristicSum;
        characteristicCount += other.characteristicCount;
        outOfOrderRecs += other.outOfOrderRecs;
        for (int b = 0; b < Buckets; ++b)
            freeRecsPerBucket[b] += other.freeRecsPerBucket[b];
        return *this;
    }
    void appendTo(BSONObjBuilder& b, bool withFreeRecords) const {
        b.append("numEntries", numEntries);
        b.append("bsonBytes", bsonBytes);
        b.append("recBytes", recBytes);
        b.append("onDiskBytes", onDiskBytes);
        b.append("outOfOrderRecs", outOfOrderRecs);
        // The average is weighted by each record's share in the slice. Both fields are left out
        // when no document gave a characteristic value, which also keeps the division away from a
        // zero count.
        if (characteristicCount > 0) {
            b.append("characteristicCount", characteristicCount);
            b.append("characteristicAvg", characteristicSum / characteristicCount);
        }
        if (withFreeRecords) {
            BSONArrayBuilder free(b.subarrayStart("freeRecsPerBucket"));
            for (double count : freeRecsPerBucket)
                free.append(count);
            free.done();
        }
    }

    double numEntries = 0;
    long long bsonBytes = 0;
    long long recBytes = 0;
    long long onDiskBytes = 0;
    double characteristicSum = 0;
    double characteristicCount = 0;
    double outOfOrderRecs = 0;
    // Indexed by the number of the free list that holds the record; like the other counts, these
    // are sums of shares.
    double freeRecsPerBucket[Buckets] = {};
};

// Where a block at extent offset ofs of length bytes falls among the
// slices; calls touch(slice, size, ratio) for each slice it touches and
// answers whether there was one.
template <class Touch>
bool forEachSliceOf(const StorageAnalysisParams& params, long long ofs, long long length, Touch touch) {
    if (ofs + length < params.startOfs || ofs >= params.endOfs || length <= 0)
        return false;
    const long long granularity = params.granularity;
    const long long first = (ofs - params.startOfs) / granularity;
    const long long last = (ofs + length - params.startOfs) / granularity;
    // With startOfs 0 and granularity 3000, a block at 2900 of 250 bytes has first 0 and last 1:
    // sizeFirst is min(250, 3000 - 2900) = 100 and sizeLast is 250 - 0 - 100 = 150, so the ratios
    // are 0.4 and 0.6. A block that ends exactly on a boundary has the following slice as last,
    // with size 0.
    const long long sizeFirst = std::min(length, params.startOfs + granularity * (first + 1) - ofs);
    const long long sizeLast = std::max(0LL, length - (last - first - 1) * granularity - sizeFirst);
    bool touched = false;
    // Indexes are held within 0 and numberOfSlices - 1, so touch may index a vector of
    // numberOfSlices elements without a check of its own. A block reaching beyond those slices
    // loses the shares that fall outside.
    for (long long i = std::max(first, 0LL); i <= std::min(last, params.numberOfSlices - 1LL); ++i) {
        // The test for first has to come before the one for last: a block within a single slice
        // has both equal, and sizeFirst is then its whole length.
        const long long size = i == first ? sizeFirst : (i == last ? sizeLast : granularity);
        // The share is taken of the block's full length, not of the part inside the range. Lengths
        // of 0 or less were turned away above, so the division is defined.
        const double ratio = static_cast<double>(size) / static_cast<double>(length);
        massert(16038, "slice size and ratio must not be negative", size >= 0 && ratio >= 0);
        touch(static_cast<std::size_t>(i), size, ratio);
        touched = true;
    }
    return touched;
}

// Leaves by an exception, so callers need no return after it and may use the value they have just
// checked. Refusals of a request take the other road: false with errmsg set.
[[noreturn]] void failDamagedStorage(const std::string& what) {
    uassertFailed(static_cast<int>(ErrorCode::InvalidLength), "damaged collection storage: " + what);
}

// The characteristic value of a document: a number, an object id's
// creation time in seconds or a date in seconds.
std::optional<double> characteristicValueOf(const BSONObj& doc, const std::string& path) {
    const BSONElement e = doc.getFieldByDottedPath(path);
    if (e.isNumber())
        return e.numberDouble();
    if (e.type() == ObjectId) {
        const OID id = e.oid();
        // The creation time is the first four bytes of the id, most significant first, so it is
        // put together by shifts: the hex bytes 50 00 00 00 give 0x50000000 = 1342177280 seconds.
        // The unsigned casts keep a first byte of 0x80 or more from shifting into a sign bit.
        const unsigned char* bytes = id.data();
        return static_cast<double>((std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) |
                                   (std::uint32_t(bytes[2]) << 8) | std::uint32_t(bytes[3]));
    }
    if (e.type() == Date) {
        // The detour through an unsigned value ends in a signed one, so a date before 1970 shows
        // as negative and fails the assertion below instead of entering the average. The division
        // drops the fraction of a second: 1999 ms becomes 1.
        const long long millis = static_cast<long long>(static_cast<unsigned long long>(e.date()));
        massert(16039, "a negative date cannot be a characteristic value", millis >= 0);
        return static_cast<double>(millis / 1000);
    }
    // A missing field or another type gives no value: the record still counts in entries and
    // bytes, but not in the characteristic average.
    return std::nullopt;
}

// Analyses one collection for one run of the command. Callers fetch the chain with extents() and
// pass its members to analyzeExtent, which sends them to the disk or the memory analysis as
// _pagesInRam says. The extents are pointers into storage, not copies, so neither they nor this
// object may be kept beyond the lock the command runs under.
class StorageAnalysis {
public:
    StorageAnalysis(Collection* collection, ExtentManager& em, bool pagesInRam)
        : _collection(collection), _em(em), _pagesInRam(pagesInRam) {}

    // The extents of the collection in chain order, each checked.
    std::vector<std::pair<DiskLoc, const Extent*>> extents() {
        std::vector<std::pair<DiskLoc, const Extent*>> chain;
        // Locations already visited. Meeting one again means the chain is a loop, which would
        // otherwise keep this walk going and the vector growing without end.
        std::set<std::pair<int, int>> seen;
        for (DiskLoc loc = _collection->details()->firstExtent(); !loc.isNull();) {
            if (!seen.insert({loc.a(), loc.getOfs()}).second)
                failDamagedStorage("the extent chain returns to " + _em.locationInFile(loc));
            // The check must come before xnext is followed and before the pointer joins the chain,
            // since later code reads each extent's length without checking again.
            const StatusWith<const Extent*> extent = _em.checkedExtentAt(loc);
            if (!extent.isOK())
                failDamagedStorage(extent.getStatus().reason());
            chain.emplace_back(loc, extent.getValue());
            loc = extent.getValue()->xnext;
        }
        return chain;
    }

    // Takes params by value because the fitting below is particular to this extent: the caller
    // passes the same options for extents of different lengths. A range or slicing that does not
    // suit the extent gives false and errmsg.
    bool analyzeExtent(const DiskLoc& loc, const Extent* extent, StorageAnalysisParams params, std::string& errmsg,
                       BSONObjBuilder& out) {
        // A negative start becomes 0 and an end past the extent becomes its length, so a range
        // that overlaps the extent in part is narrowed. One that misses it leaves a length of 0 or
        // less, which is refused before anything divides by it.
        params.startOfs = std::max(params.startOfs, 0);
        params.endOfs = std::min(params.endOfs, extent->length);
        params.length = params.endOfs - params.startOfs;
        if (params.length <= 0) {
            errmsg = "the range lies outside the extent of " + std::to_string(extent->length) + " bytes";
            return false;
        }
        // With neither option given, the range is one slice. If both are given, numberOfSlices
        // wins.
        long long slices = 1;
        long long granularity = params.length;
        if (params.numberOfSlices != 0) {
            // Rounded up, and the number of slices is then worked out afresh from it, so fewer may
            // result than were asked for: 5 bytes in 4 slices give granularity 2 and 3 slices, of
            // 2, 2 and 1 bytes.
            granularity = (params.length + params.numberOfSlices - 1LL) / params.numberOfSlices;
            // More slices than bytes would leave the last ones empty or negative.
            slices = (params.length + granularity - 1) / granularity;
        } else if (params.granularity != 0) {
            granularity = params.granularity;
            slices = (params.length + granularity - 1) / granularity;
        }
        // Tested before the casts to int and before a vector of that many slices is made. The
        // limit on the requested numberOfSlices in run() does not cover this case, because a small
        // granularity reaches a large count through the extent's length.
        if (slices > kMaxStorageSlices) {
            errmsg = "granularity " + std::to_string(granularity) + " would cut the extent into " +
                     std::to_string(slices) + " slices, more than " + std::to_string(kMaxStorageSlices);
            return false;
        }
        params.numberOfSlices = static_cast<int>(slices);
        params.granularity = static_cast<int>(granularity);
        // The remainder, from 1 to granularity: 16384 bytes at granularity 3000 make 6 slices, the
        // last of 16384 - 5 * 3000 = 1384 bytes.
        params.lastSliceLength = static_cast<int>(params.length - (slices - 1) * granularity);
        return _pagesInRam ? collectPagesInRam(extent, params, errmsg, out)
                           : collectDiskStorage(loc, extent, params, out);
    }

private:
    // Walks the extent's record chain, then the collection's free lists, adding shares to one
    // SliceStatistics per slice, and writes the figures last. The arrays are opened directly in
    // out, so each must be done() before the next field or array is begun.
    bool collectDiskStorage(const DiskLoc& extentLoc, const Extent* extent, const StorageAnalysisParams& params,
                            BSONObjBuilder& out) {
        out.append("extentHeaderBytes", Extent::HeaderSize);
        out.append("recordHeaderBytes", Record::HeaderSize);
        {
            BSONArrayBuilder range(out.subarrayStart("range"));
            range.append(params.startOfs);
            range.append(params.endOfs);
            range.done();
        }
        const bool capped = _collection->details()->isCapped();
        out.append("isCapped", capped);

        // Each slice starts with its size on disk, and the last one is corrected to its shorter
        // length, so the sizes add up to the length of the range. There is at least one slice,
        // which back() and front() rely on.
        std::vector<SliceStatistics> slices(static_cast<std::size_t>(params.numberOfSlices),
                                            SliceStatistics(params.granularity));
        slices.back().onDiskBytes = params.lastSliceLength;
        std::optional<BSONArrayBuilder> shown;
        if (params.showRecords)
            shown.emplace(out.subarrayStart("records"));

        // A record takes at least its header, so a chain with more links than this must be a loop:
        // an extent of 16384 bytes with headers of 16 has room for 1024.
        const long long maxRecords = extent->length / Record::HeaderSize;
        long long walked = 0;
        DiskLoc previous = extent->firstRecord;
        for (DiskLoc loc = extent->firstRecord; !loc.isNull(); ++walked) {
            killCurrentOp.checkForInterrupt();
            if (walked > maxRecords)
                failDamagedStorage("the record chain of the extent at " + _em.locationInFile(extentLoc) +
                                   " is longer than the extent can hold");
            const StatusWith<BSONObj> doc = _em.checkedDocumentAt(loc);
            if (!doc.isOK())
                failDamagedStorage(doc.getStatus().reason());
            // The checked document begins right after its record's header, so stepping back by the
            // header's size reaches the length and the link to the next record.
            const Record* record = reinterpret_cast<const Record*>(doc.getValue().bytes() - Record::HeaderSize);
            const long long ofs = static_cast<long long>(loc.getOfs()) - extentLoc.getOfs();
            const long long recSize = record->lengthWithHeaders();
            // The checks on the location look at the file; this one ties the record to the extent
            // being analysed, between the end of its header and its last byte. A link leading into
            // another extent is therefore damage too.
            if (loc.a() != extentLoc.a() || ofs < Extent::HeaderSize || ofs + recSize > extent->length)
                failDamagedStorage("the record at " + _em.locationInFile(loc) + " lies outside its extent");
            const std::optional<double> characteristic =
                characteristicValueOf(doc.getValue(), params.characteristicField);
            // Out of order means lying before the record that precedes it in the chain. The first
            // record is compared with itself and so never counts.
            const bool outOfOrder = loc.a() < previous.a() || (loc.a() == previous.a() && loc.getOfs() < previous.getOfs());
            const int documentSize = doc.getValue().objsize();
            const bool touched = forEachSliceOf(params, ofs, recSize, [&](std::size_t i, long long size, double ratio) {
                SliceStatistics& slice = slices[i];
                slice.numEntries += ratio;
                slice.recBytes += size;
                // Truncated per slice, so the slices can add up to slightly less than the
                // document: 99 bytes split in half count as 49 and 49. recBytes adds whole byte
                // counts and has no such loss.
                slice.bsonBytes += static_cast<long long>(documentSize * ratio);
                if (characteristic) {
                    slice.characteristicCount += ratio;
                    slice.characteristicSum += ratio * *characteristic;
                }
                if (outOfOrder)
                    slice.outOfOrderRecs += ratio;
            });
            // Written once per record, after its slices have been served, so a record crossing a
            // boundary is still listed once. With a range, records that touch no slice are left
            // out.
            if (shown && touched) {
                BSONObjBuilder entry(shown->subobjStart());
                entry.append("ofs", static_cast<int>(ofs));
                entry.append("recBytes", static_cast<int>(recSize));
                entry.append("bsonBytes", documentSize);
                entry.append("_id", doc.getValue().getField("_id").toString());
                if (characteristic)
                    entry.append("characteristic", *characteristic);
                entry.done();
            }
            previous = loc;
            // The link is a bare offset, so the next record is looked up in the same file; the end
            // marker becomes a null location, which ends the loop.
            const int next = record->nextOfs();
            loc = next == kNoNextRecordOfs ? DiskLoc() : DiskLoc(loc.a(), next);
        }
        // The records array is closed before deletedRecords opens in the same builder. The second
        // array appears whenever showRecords is set, and stays empty if the free lists are not
        // walked.
        if (shown) {
            shown->done();
            shown.emplace(out.subarrayStart("deletedRecords"));
        }

        const bool withFreeRecords = !capped && params.processDeletedRecords;
        if (withFreeRecords)
            accountDeletedRecords(extentLoc, extent, params, slices, shown ? &*shown : nullptr);
        if (shown)
            shown->done();

        // A single slice is its own total, so its figures go straight into the reply without a
        // slices array.
        if (slices.size() < 2) {
            slices.front().appendTo(out, withFreeRecords);
            return true;
        }
        // Starts from 0 bytes on disk and sums the slices, so that 5 slices of 3000 and one of
        // 1384 report 16384.
        SliceStatistics totals;
        BSONArrayBuilder slicesArray(out.subarrayStart("slices"));
        for (const SliceStatistics& slice : slices) {
            killCurrentOp.checkForInterrupt();
            BSONObjBuilder sliceBuilder(slicesArray.subobjStart());
            slice.appendTo(sliceBuilder, withFreeRecords);
            sliceBuilder.done();
            totals += slice;
        }
        slicesArray.done();
        totals.appendTo(out, withFreeRecords);
        return true;
    }

    // The free lists belong to the whole collection, not to an extent. Each call therefore walks
    // them from the start and keeps what overlaps this extent, so a request over many extents
    // repeats the walk for each.
    void accountDeletedRecords(const DiskLoc& extentLoc, const Extent* extent, const StorageAnalysisParams& params,
                               std::vector<SliceStatistics>& slices, BSONArrayBuilder* shown) {
        // Worked out on first use and kept, since it takes another walk of the extent chain. A
        // free record needs at least a header, so the total storage divided by that size bounds
        // any one list.
        if (_maxDeletedRecords < 0) {
            long long storage = 0;
            for (const auto& entry : extents())
                storage += entry.second->length;
            _maxDeletedRecords = storage / Record::HeaderSize + 1;
        }
        for (int bucket = 0; bucket < Buckets; ++bucket) {
            long long walked = 0;
            for (DiskLoc loc = _collection->details()->deletedListEntry(bucket); !loc.isNull(); ++walked) {
                killCurrentOp.checkForInterrupt();
                if (walked > _maxDeletedRecords)
                    failDamagedStorage("free list " + std::to_string(bucket) +
                                       " is longer than the collection's extents can hold");
                const StatusWith<const char*> data = _em.checkedRecordData(loc, 0);
                if (!data.isOK())
                    failDamagedStorage("free list " + std::to_string(bucket) + ": " + data.getStatus().reason());
                const auto* deleted = reinterpret_cast<const DeletedRecord*>(data.getValue() - Record::HeaderSize);
                const long long length = deleted->lengthWithHeaders();
                // A length below the header's, zero and negative included, cannot be real, and the
                // overlap test and the ratio below depend on it.
                if (length < Record::HeaderSize)
                    failDamagedStorage("a free record of " + std::to_string(length) + " bytes at " +
                                       _em.locationInFile(loc));
                const long long ofs = loc.getOfs();
                const long long extentOfs = extentLoc.getOfs();
                if (loc.a() == extentLoc.a() && extentOfs < ofs + length && ofs < extentOfs + extent->length) {
                    const long long relative = ofs - extentOfs;
                    const bool touched =
                        forEachSliceOf(params, relative, length, [&](std::size_t i, long long, double ratio) {
                            slices[i].freeRecsPerBucket[bucket] += ratio;
                        });
                    if (shown && touched) {
                        BSONObjBuilder entry(shown->subobjStart());
                        entry.append("ofs", static_cast<int>(relative));
                        entry.append("recBytes", static_cast<int>(length));
                        entry.done();
                    }
                }
                // Outside the overlap test on purpose: records of other extents are passed over
                // but their links are still followed.
                loc = deleted->nextDeleted();
            }
        }
    }

    // Asks the system which pages of each slice are resident. The slices array is closed on both
    // ways out, before inMem is added to the same builder.
    bool collectPagesInRam(const Extent* extent, const StorageAnalysisParams& params, std::string& errmsg,
                           BSONObjBuilder& out) {
        const long long pageSize = static_cast<long long>(ProcessInfo::getPageSize());
        out.append("pageBytes", static_cast<int>(pageSize));
        out.append("onDiskBytes", extent->length - Extent::HeaderSize);
        const long long totalPages = (params.endOfs - params.startOfs + pageSize - 1) / pageSize;
        std::optional<BSONArrayBuilder> sliceArray;
        if (params.numberOfSlices >= 2) {
            out.append("sliceBytes", params.granularity);
            sliceArray.emplace(out.subarrayStart("slices"));
        }
        long long residentTotal = 0;
        std::vector<char> resident;
        const char* const base = reinterpret_cast<const char*>(extent);
        for (int i = 0; i < params.numberOfSlices; ++i) {
            const long long size = i == params.numberOfSlices - 1 ? params.lastSliceLength : params.granularity;
            // Rounded up, so a slice smaller than a page still counts one and the division below
            // has no zero divisor. With pages of 4096 bytes, a slice of 5000 counts 2.
            const long long pages = (size + pageSize - 1) / pageSize;
            const char* start = base + params.startOfs + static_cast<long long>(params.granularity) * i;
            if (!ProcessInfo::pagesResident(start, static_cast<std::size_t>(pages), &resident)) {
                if (sliceArray)
                    sliceArray->done();
                errmsg = "system call failed";
                return false;
            }
            // The vector is reused from slice to slice, so the count stops after the pages of this
            // one.
            const long long inMemory = std::count(resident.begin(), resident.begin() + pages, 1);
            residentTotal += inMemory;
            if (sliceArray)
                sliceArray->append(static_cast<double>(inMemory) / static_cast<double>(pages));
        }
        if (sliceArray)
            sliceArray->done();
        out.append("inMem", static_cast<double>(residentTotal) / static_cast<double>(totalPages));
        return true;
    }

    Collection* const _collection;
    ExtentManager& _em;
    const bool _pagesInRam;
    // Below 0 until accountDeletedRecords first needs the bound.
    long long _maxDeletedRecords = -1;
};

class StorageDetailsCmd final : public CollectionReadCommand {
public:
    StorageDetailsCmd() : CollectionReadCommand("storageDetails", ActionType::storageDetails) {}

    void help(std::ostream& help) const override {
        help << "EXPERIMENTAL (UNSUPPORTED). "
             << "Provides detailed and aggregate information regarding record and deleted record "
             << "layout in storage files ({analyze: 'diskStorage'}) and percentage of pages "
             << "currently in RAM ({analyze: 'pagesInRAM'}). Slow if run on large collections. "
             << "Select the desired subcommand with {analyze: 'diskStorage' | 'pagesInRAM'}; "
             << "specify {extent: num_} and, optionally, {range: [start, end]} to restrict "
             << "processing to a single extent (start and end are offsets from the beginning of "
             << "the extent. {granularity: bytes} or {numberOfSlices: num_} enable aggregation of "
             << "statistic per-slice: the extent(s) will either be subdivided in about "
             << "'numberOfSlices' slices or in slices of size 'granularity'. "
             << "{characteristicField: dotted_path} enables collection of a field to make "
             << "it possible to identify which kind of record belong to each slice/extent. "
             << "{showRecords: true} enables a dump of all records and deleted records "
             << "encountered. Example: "
             << "{storageDetails: 'collectionName', analyze: 'diskStorage', granularity: 1 << 20}";
    }

    // Checks the request before the extents are touched, in a fixed order that decides which
    // message a request with several faults gets. Limits that depend on an extent's length are
    // left to analyzeExtent.
    bool run(const std::string& dbname, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override {
        const BSONElement analyze = cmdObj.getField("analyze");
        if (analyze.eoo()) {
            errmsg = std::string("no subcommand specified, ") + kStorageUsageHint;
            return false;
        }
        // A value that is not a string becomes an empty name and is refused with the unknown ones,
        // so {analyze: 1} gets a message beginning with a blank.
        const std::string subcommand = analyze.type() == String ? analyze.str() : std::string();
        if (subcommand != "diskStorage" && subcommand != "pagesInRAM") {
            errmsg = subcommand + " is not a valid subcommand, " + kStorageUsageHint;
            return false;
        }
        const BSONElement first = cmdObj.firstElement();
        const std::string ns = dbname + "." + (first.type() == String ? first.str() : std::string());
        if (!serverGlobalParams.quiet)
            log() << "CMD: storageDetails " << ns << ", analyze " << subcommand;
        Database* const db = &commandDatabase();
        Collection* const collection = db->getCollection(ns);
        if (!collection) {
            errmsg = "ns not found";
            return false;
        }

        StorageAnalysisParams params;
        std::optional<int> extentNumber;
        const BSONElement extentElement = cmdObj.getField("extent");
        if (!extentElement.eoo()) {
            if (!extentElement.isNumber()) {
                errmsg = "extent number must be a number, e.g. {..., extent: 3, ...}";
                return false;
            }
            extentNumber = extentElement.numberInt();
        }
        const BSONElement range = cmdObj.getField("range");
        if (!range.eoo()) {
            // The offsets are relative to one extent's start, so without a chosen extent they
            // would have no single meaning.
            if (!extentNumber) {
                errmsg = "a range is only allowed when a single extent is requested, use "
                         "{..., extent: _num, range: [_a, _b], ...}";
                return false;
            }
            // embeddedObject() is called for an array alone; another type yields an empty object
            // and is refused by the next test. Array elements are fields named "0", "1" and so on,
            // so a field "2" betrays a third one.
            const BSONObj bounds = range.type() == Array ? range.embeddedObject() : BSONObj();
            if (range.type() != Array || !bounds.getField("0").isNumber() || !bounds.getField("1").isNumber() ||
                !bounds.getField("2").eoo()) {
                errmsg = "range must be an array with exactly two numeric elements";
                return false;
            }
            params.startOfs = bounds.getField("0").numberInt();
            params.endOfs = bounds.getField("1").numberInt();
            if (params.endOfs <= params.startOfs) {
                errmsg = "range end must be greater than range start";
                return false;
            }
        }
        if (!readSlicing(cmdObj, "granularity", &params.granularity, errmsg) ||
            !readSlicing(cmdObj, "numberOfSlices", &params.numberOfSlices, errmsg))
            return false;
        // The granularity has no matching test here, as the slices it makes are known only with
        // the extent's length.
        if (params.numberOfSlices > kMaxStorageSlices) {
            errmsg = "numberOfSlices must be at most " + std::to_string(kMaxStorageSlices);
            return false;
        }
        const BSONElement characteristic = cmdObj.getField("characteristicField");
        if (!characteristic.eoo())
            params.characteristicField = characteristic.type() == String ? characteristic.str() : std::string();
        const BSONElement processDeleted = cmdObj.getField("processDeletedRecords");
        if (!processDeleted.eoo())
            params.processDeletedRecords = processDeleted.trueValue();
        params.showRecords = cmdObj.getField("showRecords").trueValue();

        // Built apart from the reply and copied over on success, so a refusal halfway leaves no
        // partial figures beside errmsg.
        BSONObjBuilder analysis;
        if (!runStorageDetails(collection, db->getExtentManager(), extentNumber, params, subcommand == "pagesInRAM", errmsg, analysis))
            return false;
        result.appendElements(analysis.obj());
        return true;
    }

private:
    // An absent option stays 0; a negative one is refused.
    static bool readSlicing(const BSONObj& cmdObj, const char* name, int* out, std::string& errmsg) {
        const BSONElement e = cmdObj.getField(name);
        if (e.eoo())
            return true;
        if (!e.isNumber()) {
            errmsg = std::string(name) + " must be a number";
            return false;
        }
        *out = e.numberInt();
        if (*out < 0) {
            errmsg = std::string(name) + " must not be negative";
            return false;
        }
        return true;
    }

    static bool runStorageDetails(Collection* collection, ExtentManager& em, std::optional<int> extentNumber,
                                  const StorageAnalysisParams& params, bool pagesInRam, std::string& errmsg,
                                  BSONObjBuilder& out) {
        StorageAnalysis analysis(collection, em, pagesInRam);
        // The whole chain is read and checked even if a single extent is wanted, so damage to any
        // extent fails the request. An extent's number is its position in this chain, counted from
        // 0.
        const auto chain = analysis.extents();
        if (extentNumber) {
            // The sign is tested first: cast to size_t, -1 would be a huge number.
            if (*extentNumber < 0 || static_cast<std::size_t>(*extentNumber) >= chain.size()) {
                errmsg = "extent " + std::to_string(*extentNumber) + " does not exist";
                return false;
            }
            const auto& chosen = chain[static_cast<std::size_t>(*extentNumber)];
            return analysis.analyzeExtent(chosen.first, chosen.second, params, errmsg, out);
        }
        if (chain.empty()) {
            errmsg = "no extents in namespace";
            return false;
        }
        StorageAnalysisParams perExtent = params;
        // For the whole collection, numberOfSlices is a target over its entire storage and is
        // turned into one granularity for each extent. Extents of 4096 and 16384 bytes with 4
        // slices give 20480 / 4 = 5120, hence 1 and 4 slices, 5 in all. Resetting numberOfSlices
        // to 0 makes analyzeExtent use that granularity.
        if (params.numberOfSlices != 0) {
            unsigned long long storage = 0;
            for (const auto& entry : chain)
                storage += static_cast<unsigned long long>(entry.second->length);
            const unsigned long long slices = static_cast<unsigned long long>(params.numberOfSlices);
            perExtent.granularity = static_cast<int>(std::min<unsigned long long>((storage + slices - 1) / slices, INT_MAX));
            perExtent.numberOfSlices = 0;
        }
        bool ok = false;
        BSONArrayBuilder extentsArray(out.subarrayStart("extents"));
        for (const auto& entry : chain) {
            BSONObjBuilder extentBuilder(extentsArray.subobjStart());
            ok = analysis.analyzeExtent(entry.first, entry.second, perExtent, errmsg, extentBuilder);
            extentBuilder.done();
        }
        extentsArray.done();
        return ok;
    }
};

}  // namespace

// Runs with the start-up initializers, so the option has to be set before them. Creating the
// object is what makes the command known, and it is not deleted here because it serves until the
// process ends.
TELVO_INITIALIZER(StorageDetailsCmd)(InitializerContext*) {
    if (serverGlobalParams.experimentalStorageDetails)
        new StorageDetailsCmd();
    return Status::OK();
}

}  // namespace telvo
