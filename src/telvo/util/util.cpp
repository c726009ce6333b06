#include "telvo/util/util.h"

#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/startup_tests.h"
#include "telvo/util/telvoutils/str.h"

namespace telvo {
bool isPrime(int n) {
    for (int divisor = 2; static_cast<long long>(divisor) * divisor <= n; ++divisor) {
        if (n % divisor == 0)
            return false;
    }
    return true;
}

int nextPrime(int n) {
    n |= 1;
    while (!isPrime(n))
        n += 2;
    return n;
}

std::string hexDumpText(const void* data, unsigned len) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // A dump is for reading by a person; a million bytes or more is a caller's
    // mistake. The limit is spelled out so the failure line shows it.
    verify(len < 1000000);
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    std::string text;
    text.reserve(static_cast<std::size_t>(len) * 3);
    for (unsigned i = 0; i < len; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0xf];
        text += ' ';
    }
    return text;
}

std::uint32_t swapEndian32(std::uint32_t x) {
    return ((x & 0xff) << 24) | ((x & 0xff00) << 8) | ((x & 0xff0000) >> 8) | ((x & 0xff000000) >> 24);
}

namespace {

class UtilTest : public StartupTest {
public:
    void run() override {
        using telvoutils::str::endsWith;
        verify(isPrime(13));
        verify(isPrime(17));
        verify(!isPrime(9));
        verify(!isPrime(6));
        verify(nextPrime(4) == 5);
        verify(nextPrime(8) == 11);
        verify(endsWith("abcde", "de"));
    }
};

UtilTest utilTest;

}  // namespace
}  // namespace telvo
