#include "telvo/util/compress.h"

#include <new>

#include <snappy.h>

namespace telvo {

std::size_t maxCompressedLength(std::size_t n) {
    return snappy::MaxCompressedLength(n);
}

void compress(const char* input, std::size_t inputLength, char* output, std::size_t* outputLength) {
    snappy::RawCompress(input, inputLength, output, outputLength);
}

std::size_t compressToString(const char* input, std::size_t inputLength, std::string* output) {
    return snappy::Compress(input, inputLength, output);
}

bool uncompress(const char* compressed, std::size_t compressedLength, std::string* output) {
    // A damaged length header could promise gigabytes; checking the whole
    // block first (without writing) means the output is sized only for a
    // block that really holds that much.
    if (!snappy::IsValidCompressedBuffer(compressed, compressedLength))
        return false;
    try {
        return snappy::Uncompress(compressed, compressedLength, output);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace telvo
