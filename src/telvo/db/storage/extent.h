// Extent: the 176-byte stored header of a contiguous piece of a data file
// that belongs to one collection or index namespace, or to the database's
// free list of extents. A namespace's extents form a doubly linked chain;
// the body holds records and free blocks. Overlaid on mapped memory, never
// constructed or copied; changed only under the database's write lock, each
// change declared to the journal first.
#pragma once

#include <iosfwd>
#include <string>

#include "telvo/db/storage/disk_loc.h"
#include "telvo/db/structure/catalog/namespace.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

class BSONArrayBuilder;
class BSONObj;
class Record;

#pragma pack(push, 1)
class Extent {
public:
    // The stored bytes 44 43 42 41: "DCBA".
    static constexpr unsigned extentSignature = 0x41424344;
    static constexpr int HeaderSize = 176;
    // The header and the 4 bytes after it: what a change of the header's
    // record links declares to the journal, as one range.
    static constexpr unsigned HeaderDeclarationSize = HeaderSize + 4;
    static constexpr int MinSize = 4096;

    Extent() = delete;
    Extent(const Extent&) = delete;
    Extent& operator=(const Extent&) = delete;

    unsigned magic;
    DiskLoc myLoc;
    DiskLoc xnext;
    DiskLoc xprev;
    // The owner's name; kept when the extent moves to the free list.
    Namespace nsDiagnostic;
    // Of the whole extent, header included.
    int length;
    // Null together or set together.
    DiskLoc firstRecord;
    DiskLoc lastRecord;
    char _extentData[4];

    bool isOk() const {
        return magic == extentSignature;
    }

    // Fills a freshly carved extent (its header declared by the caller) and
    // turns its body into one free block, whose location it answers.
    DiskLoc init(StringData nsname, int length, int fileNo, int offset, bool capped);
    // Re-initializes an extent taken from the free list for a new owner:
    // reuse declares the header first.
    DiskLoc reuse(StringData nsname, bool capped);
    DiskLoc _reuse(StringData nsname, bool capped);

    // The record at a location inside this extent.
    Record* getRecord(const DiskLoc& dl);

    // Whether the header is sound for the location it was reached by; each
    // failed check appends one text to errors when given.
    bool validates(const DiskLoc& diskLoc, BSONArrayBuilder* errors = nullptr) const;

    BSONObj dump() const;
    void dump(std::ostream& stream) const;

    void clearLinks();

    // Writes the free block that fills the body and answers its location;
    // only for an extent that holds no records.
    DiskLoc initFreeBlock(StringData nsname, bool capped);

    // DataFile::maxSize less the data-file header and its tail reserve.
    static int maxSize();
    // The first extent of a collection whose records are len bytes.
    static int initialSize(int len);
    // The next extent of a growing collection.
    static int followupSize(int len, int lastExtentLen);
};
#pragma pack(pop)

static_assert(sizeof(Extent) == Extent::HeaderSize + 4);

}  // namespace telvo
