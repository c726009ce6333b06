// Random numbers.
//
// PseudoRandom is a fast, seedable generator (Marsaglia's xorshift over four
// 32-bit words) for ids and choices that need no secrecy: two generators
// seeded alike give the same sequence. It does not lock; its owner serializes
// its use.
//
// SecureRandom draws from the operating system's cryptographic source, for
// values an outsider must not guess (nonces, the object-id counter's seed). An
// instance keeps a block of the source's bytes that it has not handed out
// yet: like PseudoRandom, its owner serializes its use, and separate
// instances may be used on separate threads. When the source fails the process ends at once (abort):
// carrying on with guessable values would be worse than stopping.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>

namespace telvo {

class PseudoRandom {
public:
    // A 32-bit seed becomes the first state word; a 64-bit seed contributes
    // its high half XOR its low half.
    template <typename Seed, typename = std::enable_if_t<std::is_integral_v<Seed>>>
    explicit PseudoRandom(Seed seed) : PseudoRandom(foldSeed(seed), Folded()) {}

    std::int32_t nextInt32();

    // A first step gives the high half, a second the low half.
    std::int64_t nextInt64();

private:
    struct Folded {};

    template <typename Seed>
    static std::int32_t foldSeed(Seed seed) {
        if constexpr (sizeof(Seed) <= sizeof(std::int32_t)) {
            return static_cast<std::int32_t>(seed);
        } else {
            const auto bits = static_cast<std::uint64_t>(seed);
            return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 32) ^
                                             static_cast<std::uint32_t>(bits));
        }
    }

    PseudoRandom(std::int32_t x, Folded);

    std::int32_t _x;
    std::int32_t _y;
    std::int32_t _z;
    std::int32_t _w;
};

class SecureRandom {
public:
    virtual ~SecureRandom() = default;

    virtual std::int64_t nextInt64() = 0;

    // The platform's implementation; the caller owns it.
    static std::unique_ptr<SecureRandom> create();
};

}  // namespace telvo
