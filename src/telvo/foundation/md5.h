// MD5 message digests (RFC 1321): the password digests of challenge-response
// authentication, hashed-index keys, document and file digests.
//
// The streaming interface: md5Init, any number of md5Append calls, then
// md5Finish. A state is used for one digest; a new digest starts with
// md5Init. States belong to their caller; the functions keep nothing else.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "telvo/foundation/string_data.h"

namespace telvo {

constexpr int kMD5DigestLength = 16;
constexpr int kMD5BlockLength = 64;

using md5digest = unsigned char[kMD5DigestLength];

struct MD5State {
    std::uint32_t count[2];   // bits appended so far, low word first
    std::uint32_t abcd[4];    // the chaining values
    std::uint8_t buf[kMD5BlockLength];  // an incomplete block
};

void md5Init(MD5State* state);

// A length of 0 or less adds nothing.
void md5Append(MD5State* state, const void* bytes, int length);

// Pads, appends the bit count and writes the digest.
void md5Finish(MD5State* state, md5digest digest);

// The RFC 1321 step over one 64-byte block.
void md5Transform(MD5State* state, const std::uint8_t block[kMD5BlockLength]);

// 32 lower-case hex digits, two per byte, high nibble first.
std::string digestToHex(const md5digest digest);

// The hex digest (digestToHex) of the parts appended back to back.
std::string md5HexOfParts(std::initializer_list<StringData> parts);

}  // namespace telvo
