// The sorter contract (SorterTraits, see sorter.h) of the index build's key
// and value types. A key is stored in a spill block as its raw document
// bytes and read back as a view into the block; a location is stored as its
// 8 raw bytes, file number first. A buffered pair is charged the document's
// size plus 16 for the key and 8 for the location.
//
// Stateless; safe from any thread.
#pragma once

#include <cstdint>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/sorter/sorter.h"
#include "telvo/db/storage/disk_loc.h"

namespace telvo {

template <>
struct SorterTraits<BSONObj> {
    struct DeserializeSettings {};

    static void serializeForSorter(const BSONObj& obj, BufBuilder& buf) {
        buf.appendBuf(obj.bytes(), static_cast<std::size_t>(obj.objsize()));
    }
    // A view of the next document inside the reader's bytes, not a copy.
    // BufReader::eof when the bytes end inside it; 10334 for a size outside
    // 1 to the largest document size.
    static BSONObj deserializeForSorter(BufReader& reader, const DeserializeSettings&);
    static std::int32_t memUsageForSorter(const BSONObj& obj) {
        return obj.objsize() + kBufferedObjectOverhead;
    }

    static constexpr std::int32_t kBufferedObjectOverhead = 16;
};

template <>
struct SorterTraits<DiskLoc> {
    struct DeserializeSettings {};

    static void serializeForSorter(const DiskLoc& loc, BufBuilder& buf) {
        buf.putRecord(loc);
    }
    static DiskLoc deserializeForSorter(BufReader& reader, const DeserializeSettings&) {
        return reader.read<DiskLoc>();
    }
    static std::int32_t memUsageForSorter(const DiskLoc&) {
        return sizeof(DiskLoc);
    }
};

}  // namespace telvo
