/*
 * Fills in and checks the journal's fixed-layout records in memory, leaving all file access to its
 * callers. A footer stores the Checksum of the bytes in front of it, and checkHash() recomputes
 * that sum over the same range when a section is read back. A bad file header or an unknown lsn
 * version raises a user assertion, whereas a bad footer or damaged lsn check bytes are logged and
 * reported through the return value, leaving the decision to the caller.
 */
#include "telvo/db/dur/dur_journalformat.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>

#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/mutex.h"
#include "telvo/foundation/hex.h"
#include "telvo/foundation/random.h"
#include "telvo/foundation/time_support.h"
#include "telvo/platform/clock.h"

namespace telvo::dur {

namespace {


// Reads through memcpy, so the address need not be aligned. The word takes the byte order of the
// host.
std::uint64_t readWord(const unsigned char* at) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof(word));
    return word;
}

// The random half of every file id comes from one source for the process,
// so that two journal files made in the same second still differ.
std::uint32_t nextFileIdRandomHalf() {
    static mutex randomMutex("JHeaderRandom");
    static std::unique_ptr<SecureRandom> source;
    // Held for both the creation and the draw, so that two threads cannot create the source twice
    // or use it at the same time.
    mutex::Guard guard(randomMutex);
    if (!source)
        source = SecureRandom::create();
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(source->nextInt64()));
}

// Copies text into a zero-padded field of capacity bytes, keeping room for
// at least one terminating zero.
template <std::size_t N>
void copyPadded(char (&field)[N], const std::string& text) {
    // Writes no terminator itself: the field must already be zero, as the member initialisers of
    // JHeader leave it. A 200-byte path in the 128-byte field is cut to 127 bytes.
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

template <class T>
std::string hexText(T value) {
    std::ostringstream out;
    out << std::hex << value;
    return out.str();
}

}  // namespace

std::string journalFileName(unsigned fileNumber) {
    return kJournalFilePrefix + std::to_string(fileNumber);
}

std::string preallocFileName(int index) {
    return kPreallocFilePrefix + std::to_string(index);
}

Checksum Checksum::compute(const void* buffer, std::size_t length) {
    // Written into stored logs in this form; the sum itself reads any address.
    if (reinterpret_cast<std::uintptr_t>(buffer) % 8 != 0)
        wassertFailed("((size_t)buf) % 8 == 0", TELVO_SOURCE_FILE, __LINE__);
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    // The buffer is treated as two halves of n words plus a tail of at most 15 bytes. For 40 bytes
    // n is 2: words 0 and 1 go into a, words 2 and 3 into b, and bytes 32 to 39 into c.
    const std::size_t n = length / 16;
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Mixing in the index makes the sum depend on where a word stands; plain addition would
        // not notice two words changing places.
        a += readWord(bytes + 8 * i) ^ i;
        b += readWord(bytes + 8 * (n + i)) ^ i;
    }
    std::uint64_t c = 0;
    for (std::size_t k = 16 * n; k < length; ++k) {
        // Each tail byte is sign-extended: stored checksums depend on it.
        const auto extended = static_cast<std::int64_t>(static_cast<signed char>(bytes[k]));
        // The extension fills the upper bits for bytes from 0x80 up: a tail of 0x12, 0x80 gives
        // 0xffffffffffffff80, not 0x1280.
        c = (c << 8) | static_cast<std::uint64_t>(extended);
    }
    Checksum sum;
    sum.words[0] = a ^ static_cast<std::uint64_t>(length);
    sum.words[1] = b ^ c;
    return sum;
}

std::string Checksum::toHex() const {
    return telvo::toHex(words, sizeof(words));
}

JHeader::JHeader(const std::string& path) {
    magic[0] = 'j';
    magic[1] = '\n';
    version = JournalFormatVersion;
    n1 = '\n';
    const auto now = static_cast<time_t>(platform::readWallClock().seconds);
    copyPadded(ts, timeToShortString(now));
    n2 = '\n';
    copyPadded(dbpath, path);
    n3 = '\n';
    n4 = '\n';
    // A non-zero count of seconds in the low half keeps the id from being 0, which valid()
    // rejects, whatever the random half turns out to be.
    fileId = static_cast<std::uint32_t>(now) |
             (static_cast<std::uint64_t>(nextFileIdRandomHalf()) << 32);
    txt2[0] = '\n';
    txt2[1] = '\n';
}

bool JHeader::valid() const {
    // Tests both ends of the 8192 bytes, so a header of which only the beginning reached the disk
    // is rejected.
    return magic[0] == 'j' && txt2[1] == '\n' && fileId != 0;
}

void uassertJournalHeaderReadable(const JHeader& header) {
    // Validity comes first, because the version field means nothing in a damaged header.
    uassert(13537,
            "journal file header invalid. This could indicate corruption in a journal file, or "
            "perhaps a crash where sectors in file header were in flight written out of order at "
            "time of crash (unlikely but possible).",
            header.valid());
    if (!header.versionOk()) {
        log() << "journal file version number mismatch got:" << hexText(header.version)
              << " expected:" << hexText(JournalFormatVersion)
              << ". if you have just upgraded, recover with old version of telvod, terminate "
                 "cleanly, then upgrade.";
        // The version is decimal here but hexadecimal in the log line: 0x4148 would show as 16712
        // and as 4148.
        uassertFailed(13536, "journal version number mismatch " + std::to_string(header.version));
    }
}

JSectFooter::JSectFooter(const void* sectionStart, std::size_t len) {
    const Checksum sum = Checksum::compute(sectionStart, len);
    std::memcpy(hash, sum.words, sizeof(hash));
}

Checksum JSectFooter::storedChecksum() const {
    Checksum sum;
    std::memcpy(sum.words, hash, sizeof(hash));
    return sum;
}

bool JSectFooter::checkHash(const void* sectionStart, std::size_t len) const {
    // The closing newlines are compared before the checksum, which spares summing the whole
    // section when there is no footer at this place.
    if (std::memcmp(magic, "\n\n\n\n", sizeof(magic)) != 0) {
        log() << "journal footer not valid";
        return false;
    }
    const Checksum computed = Checksum::compute(sectionStart, len);
    const Checksum stored = storedChecksum();
    if (computed != stored) {
        log() << "journal checkHash mismatch, got: " << computed.toHex()
              << " expected: " << stored.toHex();
        return false;
    }
    return true;
}

// With dbPart "test", file number 0 gives "test.0" and NsFileNumber gives "test.ns". With bit 31
// set as well, the latter becomes "local.ns" and dbPart is ignored.
std::string JEntry::relativeFileName(const std::string& dbPart) const {
    std::string name = isLocalDbContext() ? std::string("local") : dbPart;
    name += '.';
    name += isNsSuffix() ? std::string("ns") : std::to_string(getFileNo());
    return name;
}

// Starts from a fresh record, so nothing of an earlier version or reserved field survives.
void LSNFile::set(std::uint64_t lsnValue) {
    *this = LSNFile();
    lsn = lsnValue;
    checkbytes = ~lsnValue;
}

std::uint64_t LSNFile::get() const {
    uassert(13614,
            "unexpected version number of lsn file in journal/ directory got: " +
                std::to_string(ver),
            ver == 0);
    // A record of zeros fails this test too, since the complement of 0 is not 0. The answer 0
    // makes recovery begin at the start of the log.
    if (~lsn != checkbytes) {
        log() << "lsnfile not valid. recovery will be from log start. lsn: " << hexText(lsn)
              << " checkbytes: " << hexText(checkbytes);
        return 0;
    }
    return lsn;
}

}  // namespace telvo::dur
