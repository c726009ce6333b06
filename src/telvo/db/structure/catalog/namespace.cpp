#include "telvo/db/structure/catalog/namespace.h"

#include <cstdint>

#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

constexpr std::uint32_t kHashMultiplier = 131;
constexpr std::uint32_t kHashKeep = 0x77ffffff;
constexpr std::uint32_t kHashSet = 0x08000000;

}  // namespace

namespace {

// A byte as the hash adds it: signed, widened, then taken modulo 2^32.
std::uint32_t hashedByte(char byte) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(byte)));
}

constexpr std::uint32_t kHashMultiplier2 = kHashMultiplier * kHashMultiplier;
constexpr std::uint32_t kHashMultiplier3 = kHashMultiplier2 * kHashMultiplier;
constexpr std::uint32_t kHashMultiplier4 = kHashMultiplier3 * kHashMultiplier;

}  // namespace

int Namespace::hashOf(StringData name) {
    // h = h * 131 + byte over the bytes in order, modulo 2^32. Four steps
    // at once are h * 131^4 + b0 * 131^3 + b1 * 131^2 + b2 * 131 + b3, the
    // same sum, with the products of the bytes independent of each other.
    std::uint32_t h = 0;
    const char* bytes = name.rawData();
    std::size_t left = name.size();
    for (; left >= 4; left -= 4, bytes += 4) {
        h = h * kHashMultiplier4 + hashedByte(bytes[0]) * kHashMultiplier3 + hashedByte(bytes[1]) * kHashMultiplier2 +
            hashedByte(bytes[2]) * kHashMultiplier + hashedByte(bytes[3]);
    }
    for (; left > 0; --left, ++bytes)
        h = h * kHashMultiplier + hashedByte(*bytes);
    return static_cast<int>((h & kHashKeep) | kHashSet);
}

std::string Namespace::extraName(int i) const {
    char suffix[] = "$extra";
    suffix[5] = static_cast<char>(suffix[5] + i);
    const std::string name = toString() + suffix;
    massert(10348, "$extra: ns name too long", name.size() < static_cast<size_t>(MaxNsLen));
    return name;
}

}  // namespace telvo
