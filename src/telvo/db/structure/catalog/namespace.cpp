#include "telvo/db/structure/catalog/namespace.h"

#include <cstdint>

#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

constexpr std::uint32_t kHashMultiplier = 131;
constexpr std::uint32_t kHashKeep = 0x77ffffff;
constexpr std::uint32_t kHashSet = 0x08000000;

}  // namespace

int Namespace::hashOf(StringData name) {
    std::uint32_t h = 0;
    const char* const bytes = name.rawData();
    for (std::size_t i = 0; i < name.size(); ++i)
        h = h * kHashMultiplier + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(bytes[i])));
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
