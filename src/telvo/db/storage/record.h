// Record and DeletedRecord: the 16-byte stored headers of a record (a
// document or a B-tree bucket follows) and of a free block of an extent.
// Both are overlays on mapped memory: never constructed or copied, only
// reached through pointers into a file's private view.
//
// Reading a record's fields first checks that its page is likely in memory
// (the residency estimate of page_residency.h); reading a free block's
// fields does not. Writes are declared to the journal by the caller. A
// header may lie at any byte offset, so its numbers are Unaligned fields.
// The residency counters are process-wide atomics.
#pragma once

#include <atomic>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/storage/disk_loc.h"
#include "telvo/db/storage/page_residency.h"
#include "telvo/foundation/unaligned.h"

namespace telvo {

class BSONObjBuilder;

// Accesses to records whose page was estimated not resident, and the page
// faults thrown for them. The process keeps one pair; so does every
// database.
struct RecordCounters {
    std::atomic<long long> accessesNotInMemory{0};
    std::atomic<long long> pageFaultExceptionsThrown{0};

    // Both counters, 32-bit when below 2^30, double below 2^40.
    void append(BSONObjBuilder& b) const;
};

extern RecordCounters recordCounters;

#pragma pack(push, 1)
class Record {
public:
    static constexpr int HeaderSize = 16;

    Record() = delete;
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;

    int lengthWithHeaders() const {
        ensureResident();
        return _lengthWithHeaders;
    }
    Unaligned<int>& lengthWithHeaders() {
        ensureResident();
        return _lengthWithHeaders;
    }
    // The offset, in the same file, of the extent that holds the record.
    int extentOfs() const {
        ensureResident();
        return _extentOfs;
    }
    Unaligned<int>& extentOfs() {
        ensureResident();
        return _extentOfs;
    }
    // Offsets of the neighbours in the same extent; -1 when none.
    int nextOfs() const {
        ensureResident();
        return _nextOfs;
    }
    Unaligned<int>& nextOfs() {
        ensureResident();
        return _nextOfs;
    }
    int prevOfs() const {
        ensureResident();
        return _prevOfs;
    }
    Unaligned<int>& prevOfs() {
        ensureResident();
        return _prevOfs;
    }
    const char* data() const {
        ensureResident();
        return _data;
    }
    char* data() {
        ensureResident();
        return _data;
    }
    int netLength() const {
        return lengthWithHeaders() - HeaderSize;
    }

    // The header's numbers and the data, read after one residency check:
    // for the readers that check them all, once per record of a scan.
    struct Fields {
        int lengthWithHeaders;
        int extentOfs;
        int nextOfs;
        int prevOfs;
        const char* data;
    };
    Fields fields() const {
        ensureResident();
        return {_lengthWithHeaders, _extentOfs, _nextOfs, _prevOfs, _data};
    }
    // The same for writing: for the writers that read and set several of
    // them in turn, as an insert does.
    struct WritableFields {
        Unaligned<int>& lengthWithHeaders;
        Unaligned<int>& extentOfs;
        Unaligned<int>& nextOfs;
        Unaligned<int>& prevOfs;
        char* data;
    };
    WritableFields writableFields() {
        ensureResident();
        return {_lengthWithHeaders, _extentOfs, _nextOfs, _prevOfs, _data};
    }

    // The document stored in the record.
    BSONObj toObject() const;

    // Estimated residency of the record's data page.
    bool likelyResident() const;
    // Notes the data page as in use; answers the record.
    const Record* accessed() const;
    // accessed(), then the document stored in the record. The page was just
    // noted as seen, so the check toObject makes would find it resident.
    BSONObj accessedObject() const;
    // Returns when the data page is likely resident; otherwise counts the
    // access and, inside a retryable operation, throws a page fault. A page
    // the thread checked last is answered in line.
    void ensureResident() const {
        if (!residency::threadPageCacheSeenQuickly(reinterpret_cast<std::uintptr_t>(_data))) [[unlikely]]
            ensureUnseenResident();
    }
    // Reads the first data byte, so that its page is brought into memory.
    void touch() const;

    static bool blockLikelyInMemory(const void* address);

private:
    // The residency estimates after the thread's cache, which has just
    // answered that the thread did not see the page lately.
    static bool unseenBlockLikelyInMemory(const void* address);
    void ensureUnseenResident() const;

    Unaligned<int> _lengthWithHeaders;
    Unaligned<int> _extentOfs;
    Unaligned<int> _nextOfs;
    Unaligned<int> _prevOfs;
    char _data[4];
};

class DeletedRecord {
public:
    DeletedRecord() = delete;
    DeletedRecord(const DeletedRecord&) = delete;
    DeletedRecord& operator=(const DeletedRecord&) = delete;

    int lengthWithHeaders() const {
        noOpDebugHook();
        return _lengthWithHeaders;
    }
    Unaligned<int>& lengthWithHeaders() {
        noOpDebugHook();
        return _lengthWithHeaders;
    }
    int extentOfs() const {
        noOpDebugHook();
        return _extentOfs;
    }
    Unaligned<int>& extentOfs() {
        noOpDebugHook();
        return _extentOfs;
    }
    // The next block of the same free list; null ends the list.
    const DiskLoc& nextDeleted() const {
        noOpDebugHook();
        return _nextDeleted;
    }
    DiskLoc& nextDeleted() {
        noOpDebugHook();
        return _nextDeleted;
    }

private:
    static void noOpDebugHook() {}

    Unaligned<int> _lengthWithHeaders;
    Unaligned<int> _extentOfs;
    DiskLoc _nextDeleted;
};
#pragma pack(pop)

static_assert(sizeof(Record) == Record::HeaderSize + 4);
static_assert(sizeof(DeletedRecord) == Record::HeaderSize);

}  // namespace telvo
