// DiskLoc: the address of a record or an extent: a data-file number and a
// byte offset within that file. Stored as 8 bytes, file number first,
// wherever the storage structures hold a location. A plain value, copied
// freely; it says nothing about whether the address is still valid after
// the file is closed.
//
// File number -1 is the null location; -2 is the invalid marker, which
// capped collections and index slots use as a state apart from null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace telvo {

class BSONObj;
class DeletedRecord;
class Extent;
class Record;

#pragma pack(push, 1)
class DiskLoc {
public:
    static constexpr int MaxFiles = 16000;
    static constexpr int NullFileNumber = -1;
    static constexpr int InvalidFileNumber = -2;

    DiskLoc() = default;
    DiskLoc(int fileNumber, int offset) : _a(fileNumber), ofs(offset) {}

    bool isNull() const {
        return _a == NullFileNumber;
    }
    bool isValid() const {
        return _a != InvalidFileNumber;
    }
    void Null() {
        _a = NullFileNumber;
        ofs = 0;
    }
    void setInvalid() {
        _a = InvalidFileNumber;
        ofs = 0;
    }
    void set(int fileNumber, int offset) {
        _a = fileNumber;
        ofs = offset;
    }

    // The file number; verify "!isNull()" on the null location.
    int a() const;
    int getOfs() const {
        return ofs;
    }
    // Moves the offset; verify "!isNull()" on the null location.
    void inc(int amount);

    // A location no file can hold: an offset below -1, or a file number
    // below -1 or above 524288.
    bool isOutOfRange() const {
        return ofs < -1 || _a < -1 || _a > 524288;
    }

    bool sameFile(const DiskLoc& other) const {
        return _a == other._a;
    }
    bool operator==(const DiskLoc& other) const {
        return _a == other._a && ofs == other.ofs;
    }
    bool operator!=(const DiskLoc& other) const {
        return !(*this == other);
    }
    // By file number, then by offset.
    bool operator<(const DiskLoc& other) const {
        return _a != other._a ? _a < other._a : ofs < other.ofs;
    }

    // "null", or the file number, ':' and the offset in lower-case hex:
    // file 0, offset 8192 reads "0:2000".
    std::string toString() const;
    // {file: <file number>, offset: <offset>}, both 32-bit integers.
    BSONObj toBSONObj() const;

    // The record, free block or extent at this location in the calling
    // thread's current database; the document of the record, refused as
    // ExtentManager::documentRecordFor refuses it.
    Record* rec() const;
    DeletedRecord* drec() const;
    Extent* ext() const;
    BSONObj obj() const;

    // Hashes file number and offset, for hashed sets and maps of locations.
    struct Hasher {
        size_t operator()(const DiskLoc& loc) const {
            return (static_cast<size_t>(static_cast<uint32_t>(loc._a)) << 32) ^
                   static_cast<uint32_t>(loc.ofs);
        }
    };

private:
    int _a = NullFileNumber;
    int ofs = 0;
};
#pragma pack(pop)

static_assert(sizeof(DiskLoc) == 8);

std::ostream& operator<<(std::ostream& stream, const DiskLoc& loc);

}  // namespace telvo
