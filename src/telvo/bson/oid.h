// OID: the 12-byte object id, the default _id of documents and the value of
// the BSON ObjectId type.
//
// Layout, as stored in documents:
//   bytes 0-3   the creation second since 1970 (low 32 bits), big-endian, so
//               that byte-wise order is creation order first;
//   bytes 4-8   this process's machine-and-process value, the same in every id
//               the process makes;
//   bytes 9-11  the low 24 bits of the process's id counter, big-endian.
//
// An OID is a plain value of exactly 12 bytes, copied bitwise. New ids may be
// made on any thread at once: each takes its counter value with one atomic
// increment and takes no lock. The machine-and-process value is set during
// static initialization and changed only by resetMachineAndProcessBytes;
// ids made while that runs carry the old value or the new one.
#pragma once

#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <string>

#include "telvo/foundation/time_support.h"

namespace telvo {

class StringBuilder;

class OID {
public:
    static constexpr int kOIDSize = 12;

    // Twelve zero bytes: the id of no document.
    OID() : _data{} {}

    // Parses 24 hex digits (see init).
    explicit OID(const std::string& text) {
        init(text);
    }

    // The id whose 12 bytes are those at bytes.
    static OID from(const void* bytes) {
        OID id;
        std::memcpy(id._data, bytes, kOIDSize);
        return id;
    }

    // Makes a new id in place.
    void init();

    // Parses the text form. Its length must be 24 (verify "s.size() == 24")
    // and every character a hex digit of either case; callers that parse
    // outside input check both first and report with their own messages.
    void init(const std::string& s);

    // The smallest (max false) or largest (max true) id of the second that
    // holds date: the pair brackets every id made during that second.
    void init(Date_t date, bool max = false);

    // An id whose bytes 4-11 are the next value of a process-wide 64-bit
    // sequence, big-endian: strictly increasing within a second and never
    // repeated while the process runs.
    void initWithSequence();

    // The creation second, read as a signed 32-bit number (an id whose byte 0
    // has its top bit set gives a negative time).
    long long creationTime() const;

    // The first three bytes of the machine-and-process value.
    static std::uint32_t machineNumber();

    // Draws a new random machine value and derives a new machine-and-process
    // value from it.
    static void resetMachineAndProcessBytes();

    // Mixes the id, as three little-endian signed 32-bit words, into seed.
    void hashInto(std::uint64_t& seed) const;

    // 24 lower-case hex digits, byte 0 first.
    std::string toString() const;

    const unsigned char* data() const {
        return _data;
    }

    // Unsigned byte-wise comparison, byte 0 first; the sign is the answer.
    int compare(const OID& other) const {
        return std::memcmp(_data, other._data, kOIDSize);
    }

    bool operator==(const OID& other) const {
        return compare(other) == 0;
    }
    bool operator!=(const OID& other) const {
        return compare(other) != 0;
    }
    bool operator<(const OID& other) const {
        return compare(other) < 0;
    }
    bool operator<=(const OID& other) const {
        return compare(other) <= 0;
    }
    bool operator>(const OID& other) const {
        return compare(other) > 0;
    }
    bool operator>=(const OID& other) const {
        return compare(other) >= 0;
    }

private:
    void setCreationSecond(std::uint32_t seconds);

    unsigned char _data[kOIDSize];
};

static_assert(sizeof(OID) == OID::kOIDSize);

// Both write the 24 hex digits of toString.
std::ostream& operator<<(std::ostream& stream, const OID& id);
StringBuilder& operator<<(StringBuilder& builder, const OID& id);

}  // namespace telvo
