#include "telvo/foundation/random.h"

#include <cstddef>
#include <cstdlib>

#include "telvo/platform/secure_random.h"

namespace telvo {

namespace {

// The published generator's fixed start words after the seed.
constexpr std::int32_t kInitialY = 362436069;
constexpr std::int32_t kInitialZ = 521288629;
constexpr std::int32_t kInitialW = 88675123;

std::int64_t joinHalves(std::int32_t high, std::int32_t low) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(high))
                                      << 32) |
                                     static_cast<std::uint32_t>(low));
}

// Draws the kernel's bytes a block at a time, so that a value costs no
// system call most of the time; each value is used once.
class LinuxSecureRandom : public SecureRandom {
public:
    std::int64_t nextInt64() override {
        const std::int32_t high = draw32();
        const std::int32_t low = draw32();
        return joinHalves(high, low);
    }

private:
    static constexpr std::size_t kBlockValues = 64;

    std::int32_t draw32() {
        if (_next == kBlockValues) {
            if (!platform::readSecureRandom(_block, sizeof(_block)))
                std::abort();
            _next = 0;
        }
        const std::uint32_t value = _block[_next];
        _block[_next++] = 0;
        return static_cast<std::int32_t>(value);
    }

    std::uint32_t _block[kBlockValues] = {};
    std::size_t _next = kBlockValues;
};

}  // namespace

PseudoRandom::PseudoRandom(std::int32_t x, Folded)
    : _x(x), _y(kInitialY), _z(kInitialZ), _w(kInitialW) {}

std::int32_t PseudoRandom::nextInt32() {
    // Signed words and arithmetic right shifts (the sign bit is copied in), not
    // the published generator's logical shifts: the sequences differ once a
    // word is negative, and ids already handed out came from this one.
    const std::int32_t t = _x ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(_x) << 11);
    _x = _y;
    _y = _z;
    _z = _w;
    _w = _w ^ (_w >> 19) ^ (t ^ (t >> 8));
    return _w;
}

std::int64_t PseudoRandom::nextInt64() {
    const std::int32_t high = nextInt32();
    const std::int32_t low = nextInt32();
    return joinHalves(high, low);
}

std::unique_ptr<SecureRandom> SecureRandom::create() {
    return std::make_unique<LinuxSecureRandom>();
}

}  // namespace telvo
