/*
 * Cuts a byte stream into 64-byte blocks and folds each into four 32-bit chaining words, which end
 * as the 16-byte digest. md5Append hands full blocks of the input straight to md5Transform and
 * keeps a shorter tail in the state's buf, whose fill is derived from the bit count. md5Finish
 * sends its padding and the length through md5Append too, so the last block takes the same path as
 * the others.
 */
#include "telvo/foundation/md5.h"

#include <bit>
#include <cstring>

#include "telvo/foundation/hex.h"

namespace telvo {

namespace {

// floor(|sin(i + 1)| * 2^32) for i = 0 to 63.
constexpr std::uint32_t kSineTable[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391,
};

// The left rotations of each round, four per round.
constexpr int kRotations[4][4] = {
    {7, 12, 17, 22},
    {5, 9, 14, 20},
    {4, 11, 16, 23},
    {6, 10, 15, 21},
};

// Building the word from single bytes gives the same result in any host byte order and needs no
// alignment of p.
std::uint32_t loadLittleEndian(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void storeLittleEndian(std::uint32_t value, std::uint8_t* p) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The sixteen steps of one round. Unrolled, each step's word, constant and
// rotation are known when it is compiled.
template <int Round>
inline void md5Round(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d,
                     const std::uint32_t* words) {
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
        // step runs from 0 to 63 over the four rounds. Round 1 starts at 16, so its word indexes
        // begin (5 * 16 + 1) % 16 = 1, then 6, then 11.
        const int step = Round * 16 + i;
        std::uint32_t mixed;
        int wordIndex;
        if constexpr (Round == 0) {
            mixed = (b & c) | (~b & d);
            wordIndex = step;
        } else if constexpr (Round == 1) {
            mixed = (b & d) | (c & ~d);
            wordIndex = (5 * step + 1) % 16;
        } else if constexpr (Round == 2) {
            mixed = b ^ c ^ d;
            wordIndex = (3 * step + 5) % 16;
        } else {
            mixed = c ^ (b | ~d);
            wordIndex = (7 * step) % 16;
        }
        const std::uint32_t sum = a + mixed + kSineTable[step] + words[wordIndex];
        // sum is taken before this shift because a is overwritten here. Sixteen steps make four
        // full turns, so the variables are back in their own roles for the next round.
        a = d;
        d = c;
        c = b;
        b = b + std::rotl(sum, kRotations[Round][i % 4]);
    }
}

}  // namespace

// buf is left as it is: with a count of zero, its bytes are written before they are read.
void md5Init(MD5State* state) {
    state->count[0] = 0;
    state->count[1] = 0;
    state->abcd[0] = 0x67452301;
    state->abcd[1] = 0xefcdab89;
    state->abcd[2] = 0x98badcfe;
    state->abcd[3] = 0x10325476;
}

void md5Transform(MD5State* state, const std::uint8_t block[kMD5BlockLength]) {
    std::uint32_t words[16];
    for (int i = 0; i < 16; ++i)
        words[i] = loadLittleEndian(block + 4 * i);

    std::uint32_t a = state->abcd[0];
    std::uint32_t b = state->abcd[1];
    std::uint32_t c = state->abcd[2];
    std::uint32_t d = state->abcd[3];
    md5Round<0>(a, b, c, d, words);
    md5Round<1>(a, b, c, d, words);
    md5Round<2>(a, b, c, d, words);
    md5Round<3>(a, b, c, d, words);
    state->abcd[0] += a;
    state->abcd[1] += b;
    state->abcd[2] += c;
    state->abcd[3] += d;
}

void md5Append(MD5State* state, const void* bytes, int length) {
    if (length <= 0)
        return;
    const auto* data = static_cast<const std::uint8_t*>(bytes);
    std::size_t remaining = static_cast<std::size_t>(length);
    // Taken before the count is raised below. The low word is enough, as a block's 512 bits divide
    // 2^32; a count of 24 bits means 3 bytes wait in buf.
    std::size_t buffered = (state->count[0] >> 3) % kMD5BlockLength;

    const std::uint64_t bits =
        (static_cast<std::uint64_t>(state->count[1]) << 32 | state->count[0]) +
        static_cast<std::uint64_t>(remaining) * 8;
    state->count[0] = static_cast<std::uint32_t>(bits);
    state->count[1] = static_cast<std::uint32_t>(bits >> 32);

    if (buffered != 0) {
        const std::size_t room = kMD5BlockLength - buffered;
        const std::size_t taken = remaining < room ? remaining : room;
        std::memcpy(state->buf + buffered, data, taken);
        data += taken;
        remaining -= taken;
        // Still short of a block, so the input is used up. Otherwise buf is full: with 60 bytes
        // buffered and 10 given, 4 complete the block and 6 go on below.
        if (buffered + taken < kMD5BlockLength)
            return;
        md5Transform(state, state->buf);
    }
    for (; remaining >= kMD5BlockLength; data += kMD5BlockLength, remaining -= kMD5BlockLength)
        md5Transform(state, data);
    // buf holds nothing pending here, so the tail goes to its beginning.
    if (remaining != 0)
        std::memcpy(state->buf, data, remaining);
}

void md5Finish(MD5State* state, md5digest digest) {
    constexpr std::size_t kLengthOffset = 56;  // where the bit count goes in the last block
    // Saved before the padding is appended, since md5Append counts those bytes too and the digest
    // must cover the message length alone.
    std::uint8_t lengthBytes[8];
    storeLittleEndian(state->count[0], lengthBytes);
    storeLittleEndian(state->count[1], lengthBytes + 4);

    static constexpr std::uint8_t kPadding[kMD5BlockLength] = {0x80};
    const std::size_t buffered = (state->count[0] >> 3) % kMD5BlockLength;
    // Between 1 and 64 bytes, so the 0x80 marker always has room: 55 buffered bytes take 1, while
    // 56 take 64 and spill into another block.
    const std::size_t paddingLength = buffered < kLengthOffset
                                          ? kLengthOffset - buffered
                                          : kLengthOffset + kMD5BlockLength - buffered;
    md5Append(state, kPadding, static_cast<int>(paddingLength));
    // These eight bytes complete the block, so md5Append transforms it and abcd is final when read
    // below.
    md5Append(state, lengthBytes, sizeof(lengthBytes));
    for (int i = 0; i < 4; ++i)
        storeLittleEndian(state->abcd[i], digest + 4 * i);
}

std::string digestToHex(const md5digest digest) {
    return toHexLower(digest, kMD5DigestLength);
}

std::string md5HexOfParts(std::initializer_list<StringData> parts) {
    MD5State state;
    md5Init(&state);
    for (StringData part : parts)
        md5Append(&state, part.rawData(), static_cast<int>(part.size()));
    md5digest digest;
    md5Finish(&state, digest);
    return digestToHex(digest);
}

}  // namespace telvo
