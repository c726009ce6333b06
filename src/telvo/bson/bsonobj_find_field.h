// The walk BSONObj::getField makes, in line: for the few callers that look a
// field up in every document of a long run (a sort refusing results from
// their key, an index key over one top-level field) and gain from the walk
// being part of their own loop rather than a call. Everyone else calls
// getField, which is this walk. Reads only the document's bytes; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/foundation/string_data.h"

namespace telvo {
namespace bson_detail {

// findField's walk from the element at pos, for elements of any type and
// names of any length; last is the document's terminator.
BSONElement fieldFrom(const char* pos, const char* last, const char* wanted, std::size_t nameSize);

// The layouts findField's short walk steps over in line: every type of a
// fixed size or with a length word, except the end marker, which like the
// types sized out of line is left to fieldFrom.
constexpr ValueLayoutTable makeShortWalkLayouts() {
    ValueLayoutTable table = kValueLayouts;
    table.layouts[static_cast<unsigned char>(EOO)] = ValueLayout{kSizedOutOfLine, 0};
    return table;
}

inline constexpr ValueLayoutTable kShortWalkLayouts = makeShortWalkLayouts();

// How many bytes of a name findField's short walk reads at once, and how
// many it reads one by one where fewer than that are left in the document:
// the in-line bytes, of which a name shorter than them is measured in line.
constexpr std::uintptr_t kNameWindowBytes = 16;
constexpr int kInlineNameBytes = 8;

// The length of the name at fieldName when its zero byte is among the bytes
// looked at in line, else -1. windowFits: the window's bytes all lie within
// the document; when not, no byte past the name's zero byte is read.
inline int inlineNameLength(const char* fieldName, bool windowFits) {
#if defined(__SSE2__)
    if (windowFits) {
        const __m128i window = _mm_loadu_si128(reinterpret_cast<const __m128i*>(fieldName));
        const unsigned zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(window, _mm_setzero_si128())));
        return zeros == 0 ? -1 : __builtin_ctz(zeros);
    }
#else
    (void)windowFits;
#endif
    for (int i = 0; i < kInlineNameBytes; ++i) {
        if (fieldName[i] == 0)
            return i;
    }
    return -1;
}

// How findField tells its name from the others: by the first byte, then
// the length (getField's own order), or by the length alone before the
// bytes, which holds one value fewer in registers for a caller that needs
// more of its own around the walk.
enum class NameTest { kFirstByteFirst, kLengthFirst };

// What obj.getField(name) answers, whichever the test.
template <NameTest kNameTest = NameTest::kFirstByteFirst>
[[gnu::always_inline]] inline BSONElement findField(const BSONObj& obj, StringData name) {
    // The walk of BSONObjIterator: each element's name is compared with name
    // while its length is measured, and the element is sized from its type's
    // layout. The steps are those the iterator takes, so the element found
    // and its sizes are the same; no byte outside the document is read.
    const int docSize = obj.objsize();
    if (docSize == 0)
        return BSONElement();
    const std::size_t nameSize = name.size();
    const char* const wanted = name.rawData();
    const char* pos = obj.bytes() + 4;
    const char* const last = obj.bytes() + docSize - 1;
    // The elements most documents hold, of a value of fixed size or with a
    // length word under a name shorter than the in-line bytes, are stepped
    // over or found by this loop, which calls nothing; from the first other
    // element on, fieldFrom walks. A name's window fits when it ends at or
    // before the document's end: fieldName + kNameWindowBytes <= last + 1,
    // with fieldName = pos + 1.
    const std::uintptr_t windowStop = reinterpret_cast<std::uintptr_t>(last) - kNameWindowBytes;
    const char wantedFirst = nameSize == 0 ? '\0' : wanted[0];
    while (pos < last) {
        const ValueLayout layout = kShortWalkLayouts.layouts[static_cast<unsigned char>(*pos)];
        if (layout.fixedSize == kSizedOutOfLine)
            break;
        const char* const fieldName = pos + 1;
        const int nameLength = inlineNameLength(fieldName, reinterpret_cast<std::uintptr_t>(pos) <= windowStop);
        if (nameLength < 0)
            break;
        const int fieldNameBytes = nameLength + 1;
        const long long valueSize = layout.fixedSize >= 0
                                        ? layout.fixedSize
                                        : BSONElement::readLittleEndian<std::int32_t>(fieldName + fieldNameBytes) +
                                              static_cast<long long>(layout.extra);
        const int elementSize = static_cast<int>(valueSize + fieldNameBytes + 1);
        const bool candidate = kNameTest == NameTest::kFirstByteFirst
                                   ? fieldName[0] == wantedFirst && static_cast<std::size_t>(nameLength) == nameSize
                                   : static_cast<std::size_t>(nameLength) == nameSize;
        if (candidate) {
            // The first-byte test has compared byte 0 already.
            std::size_t same = kNameTest == NameTest::kFirstByteFirst ? 1 : 0;
            while (same < nameSize && fieldName[same] == wanted[same])
                ++same;
            if (same >= nameSize)
                return BSONElement(pos, fieldNameBytes, elementSize, BSONElement::MeasuredTag{});
        }
        pos += elementSize;
    }
    return fieldFrom(pos, last, wanted, nameSize);
}

}  // namespace bson_detail
}  // namespace telvo
