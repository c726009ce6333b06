/*
 * Keeps an append buffer in one aligned anonymous block, with _len bytes used out of _size.
 * Appends go through grow, which moves the contents to a larger block when they do not fit, so a
 * pointer it returned holds only until the next growth or replacing reset. The resets empty the
 * buffer but mostly keep its block, giving memory back only on some calls, counted across all
 * builders.
 */
#include "telvo/util/alignedbuilder.h"

#include <atomic>

#include "telvo/bson/bsontypes.h"
#include "telvo/platform/memory_map.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

constexpr unsigned kMegabyte = 1024 * 1024;
constexpr unsigned kDoublingLimit = 128 * kMegabyte;
constexpr unsigned kGrowthStep = 64 * kMegabyte;
constexpr unsigned kWarnAbove = 256 * kMegabyte;
constexpr unsigned kMaxSize = 512 * kMegabyte;
constexpr unsigned kResetRounding = 32 * kMegabyte;
// reset(size) never shrinks a block of this size or smaller.
constexpr unsigned kKeptAfterResetWithSize = 64 * kMegabyte;
constexpr unsigned kShrinkTarget = 128 * kMegabyte;
constexpr unsigned kShrinkEvery = 128;

// Shared by every builder, hence atomic: the call that reaches a multiple of kShrinkEvery may come
// from any of them, and only that caller's block is considered for shrinking.
std::atomic<unsigned> resetCalls{0};
std::atomic<unsigned> resetWithSizeShrinkChecks{0};

}  // namespace

char* AlignedBuilder::allocateBlock(unsigned size) {
    void* block = nullptr;
    const int error = platform::allocateAnonymousBlock(size, Alignment, &block);
    uassert(13584, "out of memory AlignedBuilder", error == 0);
    return static_cast<char*>(block);
}

AlignedBuilder::AlignedBuilder(unsigned initialSize) {
    _data = allocateBlock(initialSize);
    _size = initialSize;
}

AlignedBuilder::~AlignedBuilder() {
    freeBuffer();
}

void AlignedBuilder::freeBuffer() {
    if (_data)
        platform::freeAnonymousBlock(_data, _size);
    _data = nullptr;
}

void AlignedBuilder::reset() {
    _len = 0;
    if ((++resetCalls % kShrinkEvery) == 0 && _size > kShrinkTarget)
        replaceBuffer(kShrinkTarget, 0);
}

// Rounds the wanted size up to whole 32 MB units, so 33 MB asks for 64 MB. A smaller block is
// replaced at once; a larger one shrinks only when above 64 MB and on every 128th call that gets
// as far as the counter.
void AlignedBuilder::reset(unsigned size) {
    _len = 0;
    // A block of no bytes cannot be allocated: the smallest wanted size is
    // one rounding unit.
    const unsigned want = size == 0 ? kResetRounding : (size + kResetRounding - 1) / kResetRounding * kResetRounding;
    if (_size == want)
        return;
    if (_size < want) {
        replaceBuffer(want, 0);
        return;
    }
    if (_size <= kKeptAfterResetWithSize)
        return;
    if ((++resetWithSizeShrinkChecks % kShrinkEvery) == 0)
        replaceBuffer(want, 0);
}

char* AlignedBuilder::grow(unsigned n) {
    const unsigned oldLen = _len;
    const unsigned newLen = _len + n;
    if (newLen > _size)
        growToFit(newLen, oldLen);
    // Set only after growToFit succeeds, so a failed allocation leaves the length and contents as
    // they were.
    _len = newLen;
    return _data + oldLen;
}

// Returns an offset, not a pointer, so it stays usable after later growth moves the block.
unsigned AlignedBuilder::skip(unsigned n) {
    const unsigned offset = _len;
    grow(n);
    return offset;
}

void AlignedBuilder::appendStr(const char* text, bool includeEndingNull) {
    const std::size_t len = std::strlen(text) + (includeEndingNull ? 1 : 0);
    if (!(len < static_cast<unsigned>(BSONObjMaxUserSize)))
        verifyFailed("len < (unsigned) BSONObjMaxUserSize", TELVO_SOURCE_FILE, __LINE__);
    std::memcpy(grow(static_cast<unsigned>(len)), text, len);
}

// Doubles below 128 MB, then adds 64 MB a step, until the size exceeds newLen: from 64 MB, a need
// of 130 MB passes 128 and settles on 192. Each step above 256 MB warns, and one above 512 MB
// fails.
void AlignedBuilder::growToFit(unsigned newLen, unsigned oldLen) {
    unsigned long long a = _size;
    // A size of zero would stay zero when doubled, and the loop would not end.
    verify(a);
    do {
        a = a < kDoublingLimit ? a * 2 : a + kGrowthStep;
        if (a > kWarnAbove)
            wassertFailed("a <= 256*1024*1024", TELVO_SOURCE_FILE, __LINE__);
        if (a > kMaxSize)
            verifyFailed("a <= 512*1024*1024", TELVO_SOURCE_FILE, __LINE__);
    } while (a <= newLen);
    replaceBuffer(static_cast<unsigned>(a), oldLen);
}

// Only the first oldLen bytes are carried over; the resets pass 0 to drop them all. _data and
// _size change together because freeing needs the size the block was allocated with.
void AlignedBuilder::replaceBuffer(unsigned newSize, unsigned oldLen) {
    if (!(oldLen <= _len))
        verifyFailed("oldLen <= _len", TELVO_SOURCE_FILE, __LINE__);
    // The new block first: when it cannot be had the old one stays in use.
    char* const newData = allocateBlock(newSize);
    if (_data) {
        std::memcpy(newData, _data, oldLen);
        platform::freeAnonymousBlock(_data, _size);
    }
    _data = newData;
    _size = newSize;
}

}  // namespace telvo
