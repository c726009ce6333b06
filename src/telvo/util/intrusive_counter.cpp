/*
 * Builds a reference-counted string as one malloc block, object first and characters after it, and
 * frees that block as a whole. The length is checked before allocating, which also keeps the later
 * narrowing to int lossless.
 */
#include "telvo/util/intrusive_counter.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// The largest text a string may hold: one byte less than 16 MB.
constexpr std::size_t kMaxStringBytes = 16 * 1024 * 1024 - 1;

}  // namespace

boost::intrusive_ptr<const RCString> RCString::create(StringData text) {
    uassert(16493,
            "Tried to create string longer than " +
                std::to_string((kMaxStringBytes + 1) / (1024 * 1024)) + "MB",
            text.size() <= kMaxStringBytes);
    void* block = std::malloc(sizeof(RCString) + text.size() + 1);
    if (!block)
        throw std::bad_alloc();
    // The count starts at 0; the intrusive_ptr returned below raises it to 1.
    RCString* string = new (block) RCString(static_cast<int>(text.size()));
    char* characters = reinterpret_cast<char*>(string + 1);
    // An empty text may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (text.size() != 0)
        std::memcpy(characters, text.rawData(), text.size());
    characters[text.size()] = '\0';
    return boost::intrusive_ptr<const RCString>(string);
}

void RCString::operator delete(void* block) {
    std::free(block);
}

}  // namespace telvo
