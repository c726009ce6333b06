// Block compression of byte ranges, over snappy's raw block format unchanged
// (a varint of the uncompressed length, then literal and copy elements): the
// journal compresses its sections with it and recovery restores them. This
// layer adds no header, length or checksum of its own, so blocks written by
// earlier builds stay readable.
//
// Pure functions on caller-owned buffers; callable from any thread.
#pragma once

#include <cstddef>
#include <string>

namespace telvo {

// The largest compressed size of an input of n bytes: 32 + n + n / 6.
std::size_t maxCompressedLength(std::size_t n);

// Compresses inputLength bytes into output, which must hold at least
// maxCompressedLength(inputLength) bytes, and stores the compressed length in
// *outputLength.
void compress(const char* input, std::size_t inputLength, char* output, std::size_t* outputLength);

// Compresses into output, resized to the compressed length; returns it.
std::size_t compressToString(const char* input, std::size_t inputLength, std::string* output);

// Restores a block into output. False, with output unspecified, when the
// input is not a whole valid block (malformed or truncated); never throws.
bool uncompress(const char* compressed, std::size_t compressedLength, std::string* output);

}  // namespace telvo
