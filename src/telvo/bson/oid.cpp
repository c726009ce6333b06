#include "telvo/bson/oid.h"

#include <atomic>
#include <ostream>

#include "telvo/bson/util/builder.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/hex.h"
#include "telvo/foundation/process_id.h"
#include "telvo/foundation/random.h"

namespace telvo {

namespace {

constexpr int kMachineAndProcessSize = 5;
constexpr int kMachineAndProcessOffset = 4;
constexpr int kCounterOffset = 9;
constexpr int kSequenceOffset = 4;

std::uint64_t drawSecureRandom64() {
    return static_cast<std::uint64_t>(SecureRandom::create()->nextInt64());
}

// Writes the low `width` bytes of value at dest, most significant first.
void storeBigEndian(unsigned char* dest, std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        dest[i] = static_cast<unsigned char>(value & 0xFF);
        value >>= 8;
    }
}

// The machine-and-process value, kept in the low five bytes of one atomic
// word (byte i of the value is bits 8i..8i+7) so that a thread making an id
// sees the whole old value or the whole new one while
// resetMachineAndProcessBytes replaces it.
struct MachineState {
    std::atomic<std::uint64_t> machineAndProcess{0};

    MachineState() {
        reset();
    }

    void reset() {
        constexpr std::uint64_t kFiveBytes = (std::uint64_t{1} << 40) - 1;
        const std::uint64_t random = drawSecureRandom64() & kFiveBytes;
        const std::uint32_t pid = ProcessId::getCurrent().asUInt32();
        // Bytes 3-4 and bytes 1-2, each read as a little-endian 16-bit word,
        // take the low and the high half of the process id; byte 0 is kept.
        std::uint64_t value = random;
        value ^= static_cast<std::uint64_t>(pid & 0xFFFF) << 24;
        value ^= static_cast<std::uint64_t>(pid >> 16) << 8;
        machineAndProcess.store(value, std::memory_order_relaxed);
    }
};

MachineState& machineState() {
    static MachineState state;
    return state;
}

// Ids are made during static initialization too (constant documents), so the
// value comes from a first-use accessor; this makes sure it exists before the
// program's entry function runs.
[[maybe_unused]] const MachineState& machineStateAtStartup = machineState();

// Seeded on the first new id; the function-local static makes that seeding
// happen exactly once even when several threads make their first id at once.
std::atomic<std::uint32_t>& idCounter() {
    static std::atomic<std::uint32_t> counter{static_cast<std::uint32_t>(drawSecureRandom64())};
    return counter;
}

std::atomic<std::uint64_t> sequenceCounter{0};

std::uint32_t currentSecond() {
    return static_cast<std::uint32_t>(curTimeMillis64() / 1000);
}

}  // namespace

void OID::setCreationSecond(std::uint32_t seconds) {
    storeBigEndian(_data, seconds, 4);
}

void OID::init() {
    std::atomic<std::uint32_t>& counter = idCounter();
    setCreationSecond(currentSecond());
    // Byte i of the value is its bits 8i..8i+7: the bytes go in memory order.
    const std::uint64_t machine =
        machineState().machineAndProcess.load(std::memory_order_relaxed);
    for (int i = 0; i < kMachineAndProcessSize; ++i)
        _data[kMachineAndProcessOffset + i] = static_cast<unsigned char>(machine >> (8 * i));
    storeBigEndian(_data + kCounterOffset, counter.fetch_add(1, std::memory_order_relaxed), 3);
}

void OID::init(const std::string& s) {
    verify(s.size() == 24);
    for (int i = 0; i < kOIDSize; ++i)
        _data[i] = static_cast<unsigned char>(fromHex(s.data() + 2 * i));
}

void OID::init(Date_t date, bool max) {
    setCreationSecond(static_cast<std::uint32_t>(date.millis / 1000));
    std::memset(_data + 4, max ? 0xFF : 0x00, kOIDSize - 4);
}

void OID::initWithSequence() {
    setCreationSecond(currentSecond());
    storeBigEndian(_data + kSequenceOffset,
                   sequenceCounter.fetch_add(1, std::memory_order_relaxed), 8);
}

long long OID::creationTime() const {
    const std::uint32_t raw = (std::uint32_t{_data[0]} << 24) | (std::uint32_t{_data[1]} << 16) |
        (std::uint32_t{_data[2]} << 8) | std::uint32_t{_data[3]};
    return static_cast<std::int32_t>(raw);
}

std::uint32_t OID::machineNumber() {
    return static_cast<std::uint32_t>(
        machineState().machineAndProcess.load(std::memory_order_relaxed) & 0xFFFFFF);
}

void OID::resetMachineAndProcessBytes() {
    machineState().reset();
}

void OID::hashInto(std::uint64_t& seed) const {
    for (int offset = 0; offset < kOIDSize; offset += 4) {
        std::int32_t word;
        std::memcpy(&word, _data + offset, sizeof(word));  // little-endian host
        const std::uint64_t widened = static_cast<std::uint64_t>(static_cast<std::int64_t>(word));
        seed ^= widened + 0x9e3779b9 + (seed << 6) + (seed >> 2);
    }
}

std::string OID::toString() const {
    return toHexLower(_data, kOIDSize);
}

std::ostream& operator<<(std::ostream& stream, const OID& id) {
    return stream << id.toString();
}

StringBuilder& operator<<(StringBuilder& builder, const OID& id) {
    return builder << StringData(id.toString());
}

}  // namespace telvo
