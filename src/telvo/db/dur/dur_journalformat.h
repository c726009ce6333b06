// The journal's on-disk records: the journal file header (JHeader), the
// framing of a section (JSectHeader, the compressed body, JSectFooter with
// its Checksum), the write entry of a section body (JEntry) and the "lsn"
// file (LSNFile), with the names and constants of the journal directory.
// The writer and recovery both read and write exactly these bytes: every
// integer is little-endian and every record is packed, so the structs are
// copied to and from files as they are (the sizes are checked below).
//
// Plain values with no locks. The one shared object is the secure random
// source behind JHeader's file id, created on first use and guarded by its
// own mutex, so JHeader may be built on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace telvo::dur {

// Format version stored in JHeader.
constexpr unsigned short JournalFormatVersion = 0x4149;
// Journal headers and sections start at multiples of this many bytes.
constexpr unsigned Alignment = 8192;
// The fileNo of a write entry naming the database's namespace file.
constexpr int NsFileNumber = 0x7fffffff;
// Longest database-context text, terminator included, in bytes.
constexpr unsigned MaxDatabaseNameLen = 128;
// A section this many milliseconds older than the lsn is known to be in the
// data files already.
constexpr unsigned long long LsnSlackMillis = 10000;
// Names "prealloc.0" .. "prealloc.2".
constexpr int NUM_PREALLOC_FILES = 3;

// File names inside the journal directory.
inline constexpr const char* kJournalFilePrefix = "j._";
inline constexpr const char* kPreallocFilePrefix = "prealloc.";
inline constexpr const char* kLsnFileName = "lsn";
inline constexpr const char* kLatencyTestFileName = "tempLatencyTest";

// The journal file name with that number, "j._<n>".
std::string journalFileName(unsigned fileNumber);
// The preallocated file name with that index, "prealloc.<i>".
std::string preallocFileName(int index);

// 16 bytes: two 64-bit words, word 0 first. The sum is position-dependent
// so that swapped or shifted blocks change it; it guards against torn or
// stale sections, not against tampering.
struct Checksum {
    std::uint64_t words[2] = {0, 0};

    // The buffer should start 8-byte aligned; an unaligned one is a
    // (rate-limited) warning assertion and still summed correctly.
    static Checksum compute(const void* buffer, std::size_t length);

    // The 16 bytes in storage order as 32 upper-case hexadecimal digits.
    std::string toHex() const;

    bool operator==(const Checksum&) const = default;
};
static_assert(sizeof(Checksum) == 16);

#pragma pack(push, 1)

// The first 8192 bytes of a journal file. Only the first and last bytes,
// the file id and the version are checked by readers; the newlines and
// texts make the header readable in a text viewer.
struct JHeader {
    // All zeros: the form a header is read into.
    JHeader() = default;
    // A fresh header for the journal file at path (the path is stored cut
    // to 127 bytes), stamped with the local time and a new file id.
    explicit JHeader(const std::string& path);

    char magic[2] = {0, 0};
    std::uint16_t version = 0;
    char n1 = 0;
    char ts[20] = {};
    char n2 = 0;
    char dbpath[128] = {};
    char n3 = 0;
    char n4 = 0;
    // Low half: creation time in seconds since 1970; high half: random.
    std::uint64_t fileId = 0;
    char reserved3[8026] = {};
    char txt2[2] = {0, 0};

    // Byte 0 is 'j', byte 8191 is '\n' and the file id is not 0.
    bool valid() const;
    bool versionOk() const {
        return version == JournalFormatVersion;
    }
};
static_assert(sizeof(JHeader) == 8192);
static_assert(offsetof(JHeader, fileId) == 156);
static_assert(offsetof(JHeader, txt2) == 8190);

// The header of a stored section.
struct JSectHeader {
    // 20 + compressed length + 32; 0xffffffff while the body is prepared.
    std::uint32_t _sectionLen = 0xffffffff;
    // The journal's last data-file flush time when the section was prepared.
    std::uint64_t seqNumber = 0;
    // The JHeader::fileId of the journal file holding the section.
    std::uint64_t fileId = 0;

    unsigned sectionLen() const {
        return _sectionLen;
    }
    void setSectionLen(unsigned len) {
        _sectionLen = len;
    }
    // The section's length rounded up to Alignment, in unsigned 32-bit
    // arithmetic (it wraps for lengths within 8191 of 2^32).
    unsigned sectionLenWithPadding() const {
        return (_sectionLen + (Alignment - 1)) & ~(Alignment - 1);
    }
};
static_assert(sizeof(JSectHeader) == 20);
static_assert(offsetof(JSectHeader, seqNumber) == 4);

// The footer that closes a stored section, right after the compressed body.
struct JSectFooter {
    JSectFooter() = default;
    // The footer of the len bytes at sectionStart: the JSectHeader (holding
    // its final sectionLen) followed by the compressed body.
    JSectFooter(const void* sectionStart, std::size_t len);

    // True when the closing newlines are right and the checksum of the len
    // bytes at sectionStart equals the stored one. A false answer is logged
    // with its reason ("journal footer not valid", or "journal checkHash
    // mismatch, got: <hex> expected: <hex>"); the caller raises.
    bool checkHash(const void* sectionStart, std::size_t len) const;

    // 0xffffffff; written, never checked.
    std::uint32_t sentinel = 0xffffffff;
    unsigned char hash[16] = {};
    std::uint64_t reserved = 0;
    char magic[4] = {'\n', '\n', '\n', '\n'};

    Checksum storedChecksum() const;
};
static_assert(sizeof(JSectFooter) == 32);
static_assert(offsetof(JSectFooter, magic) == 28);

// Bytes of a stored section around its compressed body.
constexpr unsigned kSectionFramingBytes = sizeof(JSectHeader) + sizeof(JSectFooter);
static_assert(kSectionFramingBytes == 52);

// A write entry of a section body: this header, then len bytes of new
// content for [ofs, ofs + len) of one data file. The first 32-bit word of
// every body record is either a write entry's len or one of the op codes.
struct JEntry {
    enum OpCodes : std::uint32_t {
        OpCode_SectionEnd = 0xffffffff,
        OpCode_DatabaseName = 0xfffffffe,
        OpCode_CreateFile = 0xfffffffd,
        OpCode_DropDatabase = 0xfffffffc,
        OpCode_Min = 0xfffff000,
    };

    static constexpr std::uint32_t kLocalDbBit = 0x80000000u;

    // Data bytes that follow; never 0, always below OpCode_Min.
    std::uint32_t len = 0;
    // Byte offset within the data file; at most 0x80000000.
    std::uint32_t ofs = 0;
    // Bits 0-30: the file number (NsFileNumber: the ".ns" file); bit 31:
    // the file belongs to the database "local".
    std::uint32_t _fileNo = 0;

    int getFileNo() const {
        return static_cast<int>(_fileNo & ~kLocalDbBit);
    }
    void setFileNo(int fileNo) {
        _fileNo = (_fileNo & kLocalDbBit) | (static_cast<std::uint32_t>(fileNo) & ~kLocalDbBit);
    }
    bool isNsSuffix() const {
        return getFileNo() == NsFileNumber;
    }
    bool isLocalDbContext() const {
        return (_fileNo & kLocalDbBit) != 0;
    }
    void setLocalDbContextBit() {
        _fileNo |= kLocalDbBit;
    }
    // The len bytes right after this entry.
    const char* srcData() const {
        return reinterpret_cast<const char*>(this) + sizeof(JEntry);
    }

    // The entry's file below the data directory: the database part, ".",
    // then "ns" or the decimal file number. The database part is "local"
    // for isLocalDbContext() entries, else dbPart: the section's most recent
    // database-context text.
    std::string relativeFileName(const std::string& dbPart) const;
};
static_assert(sizeof(JEntry) == 12);

// The "lsn" file: the lsn clock when the last completed flush of all data
// files began, with its complement as a check.
struct LSNFile {
    std::uint32_t ver = 0;
    std::uint32_t reserved2 = 0;
    std::uint64_t lsn = 0;
    std::uint64_t checkbytes = 0;
    std::uint64_t reserved[8] = {};

    // Version 0, the lsn, its complement and zeros.
    void set(std::uint64_t lsnValue);
    // The lsn; 0 after logging "lsnfile not valid. ..." when the check
    // bytes do not match. A version other than 0 is user assertion 13614.
    std::uint64_t get() const;
};
static_assert(sizeof(LSNFile) == 88);

#pragma pack(pop)

// The reader's acceptance of a journal file's header: user assertion 13537
// for an invalid header, 13536 (after a log line) for another version.
void uassertJournalHeaderReadable(const JHeader& header);

}  // namespace telvo::dur
