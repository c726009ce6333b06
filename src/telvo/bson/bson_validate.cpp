#include "telvo/bson/bson_validate.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bsontypes.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// Frame offsets are held in 31 bits; no document can extend past that, since
// its size word is an int32, so the range is cut there.
constexpr std::uint64_t kMaxValidatedLength = 0x7fffffff;

constexpr int kObjectIdSize = 12;

// The InvalidBSON status for a message, naming the top-level _id once known.
// Out of line and cold: the walk itself never builds a Status.
[[gnu::noinline, gnu::cold]] Status invalidBSONStatus(const char* message, const BSONElement& idElement) {
    if (idElement.eoo())
        return Status(ErrorCode::InvalidBSON, std::string(message) + " in object with unknown _id");
    std::string idText;
    try {
        idText = idElement.toString(true, true);
    } catch (const DBException&) {
        // An _id nested past the full form's depth limit: the failure is still
        // reported by status, with the short form of the id.
        idText = idElement.toString(true, false);
    }
    return Status(ErrorCode::InvalidBSON, std::string(message) + " in object with " + idText);
}

// How far past from the first zero byte lies, looking at the 8 bytes from
// there: 0..7, 8 when none of them is zero, kNoWord when fewer than 8 bytes
// are left before limit (or the host is not little-endian).
constexpr std::uint64_t kNoWord = 9;
inline std::uint64_t zeroWithinWord(const char* bytes, std::uint64_t limit, std::uint64_t from) {
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
        constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
        if (from + 8 > limit)
            return kNoWord;
        std::uint64_t word;
        std::memcpy(&word, bytes + from, 8);
        // Exact for the lowest zero byte: a false mark can only sit above a
        // real one.
        const std::uint64_t zeros = (word - kOnes) & ~word & kHighs;
        return zeros != 0 ? static_cast<unsigned>(std::countr_zero(zeros)) >> 3 : 8;
    } else {
        return kNoWord;
    }
}

// The offset of the first zero byte at or after from, or limit when none lies
// before it.
inline std::uint64_t findZero(const char* bytes, std::uint64_t limit, std::uint64_t from) {
    while (true) {
        const std::uint64_t length = zeroWithinWord(bytes, limit, from);
        if (length < 8)
            return from + length;
        if (length == kNoWord)
            break;
        from += 8;
    }
    if (from >= limit)
        return limit;
    const void* zero = std::memchr(bytes + from, 0, limit - from);
    return zero ? static_cast<std::uint64_t>(static_cast<const char*>(zero) - bytes) : limit;
}

// A document or the code-and-scope of a CodeWScope being walked: where its
// size word starts and what that word claims.
struct ValidationFrame {
    std::uint32_t startPosition;
    std::int32_t expectedSize;
    bool codeWithScope;
};

// A stack whose first levels live inside its owner and deeper ones on the
// heap, so that the walk of a common shallow document allocates nothing.
template <class T>
class InlineStack {
public:
    InlineStack() : _items(_inline), _size(0), _capacity(kInlineItems) {}
    InlineStack(const InlineStack&) = delete;
    InlineStack& operator=(const InlineStack&) = delete;

    // The new top, for the caller to fill.
    T& push() {
        if (_size == _capacity) [[unlikely]]
            grow();
        return _items[_size++];
    }
    T& top() {
        return _items[_size - 1];
    }
    const T& top() const {
        return _items[_size - 1];
    }
    // Removes the top and gives it.
    T pop() {
        return _items[--_size];
    }
    bool empty() const {
        return _size == 0;
    }
    std::size_t size() const {
        return _size;
    }

private:
    static constexpr std::size_t kInlineItems = 32;

    void grow() {
        _heap.resize(_capacity * 2);
        if (_items == _inline)
            std::copy(_inline, _inline + _size, _heap.begin());
        _items = _heap.data();
        _capacity = _heap.size();
    }

    T _inline[kInlineItems];
    std::vector<T> _heap;
    T* _items;
    std::size_t _size;
    std::size_t _capacity;
};

// The open frames of the reasoned walk.
class FrameStack : public InlineStack<ValidationFrame> {
public:
    // Opens a frame at *position of bytes and reads its size word, which
    // must lie before limit.
    bool open(const char* bytes, std::uint64_t limit, std::uint64_t* position, bool codeWithScope) {
        const std::uint64_t pos = *position;
        if (pos + 4 > limit)
            return false;
        ValidationFrame& frame = push();
        frame.startPosition = static_cast<std::uint32_t>(pos);
        frame.expectedSize = BSONElement::readLittleEndian<std::int32_t>(bytes + pos);
        frame.codeWithScope = codeWithScope;
        *position = pos + 4;
        return true;
    }
    // Whether the walk, at position, has covered the top frame's size.
    bool topWalkedWhole(std::uint64_t position) const {
        const ValidationFrame& frame = top();
        return static_cast<std::int32_t>(position - frame.startPosition) == frame.expectedSize;
    }
    bool atTop() const {
        return size() == 1;
    }
};

// One pass over the bytes that never reads at or past _limit. Positions are
// offsets from the first byte, checked against _limit before every read; a
// step that moves past a value checks only the new position, since every
// value is followed at least by its document's end marker.
class BSONValidator {
public:
    BSONValidator(const char* bytes, std::uint64_t limit) : _bytes(bytes), _limit(limit) {}

    Status run();

private:
    // A C string at *position: false when it has no zero byte in range.
    bool scanCString(std::uint64_t* position) const {
        const std::uint64_t zero = findZero(_bytes, _limit, *position);
        if (zero >= _limit)
            return false;
        *position = zero + 1;
        return true;
    }

    // An int32 length, that many bytes and a zero last one: String, Code,
    // Symbol, a DBRef's namespace, the code of a CodeWScope. Null when
    // well formed, else the reason.
    const char* scanString(std::uint64_t* position) const {
        std::uint64_t pos = *position;
        if (pos + 4 > _limit)
            return "invalid bson";
        const std::int32_t length = BSONElement::readLittleEndian<std::int32_t>(_bytes + pos);
        if (length < 1)
            return "invalid bson";
        pos += 4 + static_cast<std::uint64_t>(length) - 1;
        if (pos >= _limit)
            return "invalid bson";
        if (_bytes[pos] != 0)
            return "not null terminated string";
        *position = pos + 1;
        return nullptr;
    }

    bool pushFrame(std::uint64_t* position, bool codeWithScope) {
        return _frames.open(_bytes, _limit, position, codeWithScope);
    }

    Status invalid(const char* message) const {
        return invalidBSONStatus(message, _idElement);
    }

    const char* const _bytes;
    const std::uint64_t _limit;
    FrameStack _frames;
    BSONElement _idElement;  // EOO while the _id is not known
};

Status BSONValidator::run() {
    std::uint64_t pos = 0;
    // Where the top-level _id starts once its name is read; it is named in
    // reasons only once it has been validated whole, when the walk is back
    // at the top level. 0: none, since no element starts there.
    std::uint64_t pendingIdOffset = 0;
    bool idSeen = false;

    if (!pushFrame(&pos, false))
        return invalid("bson size is larger than buffer size");
    while (true) {
        if (pendingIdOffset != 0 && _frames.atTop()) [[unlikely]] {
            _idElement = BSONElement(_bytes + pendingIdOffset);
            pendingIdOffset = 0;
        }
        const std::uint64_t elementStart = pos;
        if (pos >= _limit)
            return invalid("invalid bson");
        const signed char type = static_cast<signed char>(_bytes[pos]);
        ++pos;

        if (type == EOO) {
            // The end of a document, and of the CodeWScope around it if any.
            if (!_frames.topWalkedWhole(pos))
                return invalid("bson length doesn't match what we found");
            _frames.pop();
            if (_frames.empty())
                return Status::OK();
            if (_frames.top().codeWithScope) {
                if (!_frames.topWalkedWhole(pos))
                    return invalid("bson length for CodeWScope doesn't match what we found");
                _frames.pop();
                if (_frames.empty())
                    return invalid("unnested CodeWScope");
            }
            continue;
        }

        // Most names end within the first word; the value's end is then one
        // addition away from the name's length.
        std::uint64_t nameLength = zeroWithinWord(_bytes, _limit, pos);
        if (nameLength >= 8) [[unlikely]] {
            const std::uint64_t nameEnd = findZero(_bytes, _limit, pos);
            if (nameEnd >= _limit)
                return invalid("no end of c-string");
            nameLength = nameEnd - pos;
        }
        if (!idSeen && nameLength == 3 && _frames.atTop() && std::memcmp(_bytes + pos, "_id", 3) == 0) {
            pendingIdOffset = elementStart;
            idSeen = true;
        }
        const std::uint64_t valueStart = pos + 1;
        pos = valueStart + nameLength;

        // Values of one size end in the shared step after the switch; the
        // others are walked in their case.
        std::uint64_t fixedSize;
        switch (type) {
            case MinKey:
            case MaxKey:
            case Null:
            case Undefined:
                continue;
            case Bool:
                fixedSize = 1;
                break;
            case NumberInt:
                fixedSize = 4;
                break;
            case NumberDouble:
            case NumberLong:
            case Timestamp:
            case Date:
                fixedSize = 8;
                break;
            case ObjectId:
                fixedSize = kObjectIdSize;
                break;
            case String:
            case Code:
            case Symbol:
                if (const char* reason = scanString(&pos))
                    return invalid(reason);
                continue;
            case DBRef:
                if (const char* reason = scanString(&pos))
                    return invalid(reason);
                pos += kObjectIdSize;
                if (pos >= _limit)
                    return invalid("invalid bson");
                continue;
            case RegEx:
                if (!scanCString(&pos) || !scanCString(&pos))
                    return invalid("no end of c-string");
                continue;
            case BinData: {
                if (pos + 4 > _limit)
                    return invalid("invalid bson");
                const std::int32_t length = BSONElement::readLittleEndian<std::int32_t>(_bytes + pos);
                if (length < 0)
                    return invalid("invalid bson");
                pos += 4 + 1 + static_cast<std::uint64_t>(length);
                if (pos >= _limit)
                    return invalid("invalid bson");
                continue;
            }
            case CodeWScope:
                if (!pushFrame(&pos, true))
                    return invalid("invalid bson CodeWScope size");
                if (const char* reason = scanString(&pos))
                    return invalid(reason);
                if (!pushFrame(&pos, false))
                    return invalid("bson size is larger than buffer size");
                continue;
            case Object:
            case Array:
                if (!pushFrame(&pos, false))
                    return invalid("bson size is larger than buffer size");
                continue;
            default:
                return invalid("invalid bson type");
        }
        pos = valueStart + fixedSize + nameLength;
        if (pos >= _limit)
            return invalid("invalid bson");
    }
}


// The value v, hidden from the optimizer. A length the walk guessed and a
// branch confirmed is used in the guess's form, so that the next element's
// reads wait on the prediction of that branch rather than on the bytes just
// read: the walk then runs ahead of its loads instead of one element per
// load latency.
template <class T>
inline T confirmedGuess(T v) {
    asm volatile("" : "+r"(v));
    return v;
}

// How many bytes the deciding walk looks at at once for a name's end.
constexpr std::uint64_t kNameWindow = 16;

// What the window's bytes are compared with: made once per walk and hidden
// from the optimizer, so that it stays in a register rather than being made
// again before every comparison.
#if defined(__SSE2__)
using WindowZero = __m128i;
inline WindowZero makeWindowZero() {
    __m128i zero = _mm_setzero_si128();
    asm("" : "+x"(zero));
    return zero;
}
#else
struct WindowZero {};
inline WindowZero makeWindowZero() {
    return {};
}
#endif

// Bit i set when byte i of the kNameWindow bytes at name is zero. The caller
// guarantees that all kNameWindow bytes lie inside the buffer.
inline unsigned zerosInWindow(const char* name, [[maybe_unused]] WindowZero zero) {
#if defined(__SSE2__)
    const __m128i window = _mm_loadu_si128(reinterpret_cast<const __m128i*>(name));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(window, zero)));
#else
    unsigned zeros = 0;
    for (std::uint64_t i = 0; i < kNameWindow; ++i)
        zeros |= static_cast<unsigned>(name[i] == 0) << i;
    return zeros;
#endif
}

// The deciding walk keeps, for each document (and code-and-scope) enclosing
// the one it is in, the outermost first, the offset its end marker must be
// followed by. Ends are below 2^31, so the top bit marks the end of a
// CodeWScope.
constexpr std::uint32_t kCodeWithScopeEnd = 0x80000000u;

// What the deciding walk does with an element, by its type byte: the value
// types that share a walk share a kind.
enum class ElementKind : unsigned char {
    Invalid,
    EndOfDocument,
    NoValue,
    OneByte,
    FourBytes,
    EightBytes,
    ObjectIdBytes,
    Text,
    DBRefValue,
    RegExValue,
    Binary,
    CodeAndScope,
    Document,
};

constexpr ElementKind elementKindOf(unsigned char typeByte) {
    switch (static_cast<signed char>(typeByte)) {
        case EOO:
            return ElementKind::EndOfDocument;
        case MinKey:
        case MaxKey:
        case Null:
        case Undefined:
            return ElementKind::NoValue;
        case Bool:
            return ElementKind::OneByte;
        case NumberInt:
            return ElementKind::FourBytes;
        case NumberDouble:
        case NumberLong:
        case Timestamp:
        case Date:
            return ElementKind::EightBytes;
        case ObjectId:
            return ElementKind::ObjectIdBytes;
        case String:
        case Code:
        case Symbol:
            return ElementKind::Text;
        case DBRef:
            return ElementKind::DBRefValue;
        case RegEx:
            return ElementKind::RegExValue;
        case BinData:
            return ElementKind::Binary;
        case CodeWScope:
            return ElementKind::CodeAndScope;
        case Object:
        case Array:
            return ElementKind::Document;
        default:
            return ElementKind::Invalid;
    }
}

struct ElementKindTable {
    ElementKind kinds[256];
};

constexpr ElementKindTable makeElementKindTable() {
    ElementKindTable table{};
    for (int typeByte = 0; typeByte < 256; ++typeByte)
        table.kinds[typeByte] = elementKindOf(static_cast<unsigned char>(typeByte));
    return table;
}

constexpr ElementKindTable kElementKinds = makeElementKindTable();

// Marks the walk of one kind as its own, so that the compiler does not merge
// the identical ends of the walks of several kinds into one: each keeps its
// own jump to the next element's walk, predicted from its kind. It stands
// last before that jump, after the branches on the next type byte: the
// compiler merges what follows the mark, so that marked any earlier, the
// walks share those branches, and a walk's way back to itself costs a
// second taken jump.
template <ElementKind kKind>
[[gnu::always_inline]] inline void ownJump() {
    asm volatile("" : : "i"(static_cast<int>(kKind)));
}

// A byte that is no type, for the walk to refuse at.
constexpr unsigned char kNoTypeByte = 0x14;
static_assert(elementKindOf(kNoTypeByte) == ElementKind::Invalid);

// The address of the deciding walk's code for each type byte, from those for
// each kind, so that an element costs one load before its jump.
struct WalkTable {
    const void* walks[256];
};

WalkTable walksByType(const void* const* walksByKind) {
    WalkTable table;
    for (int typeByte = 0; typeByte < 256; ++typeByte)
        table.walks[typeByte] = walksByKind[static_cast<unsigned char>(kElementKinds.kinds[typeByte])];
    return table;
}

// The documents enclosing the deciding walk, innermost last, in a fixed
// array on the walk's frame, left uninitialized, so that a document costs no
// stack to set up or tear down. push refuses an item when the array is full.
class ShallowEnclosing {
public:
    static constexpr bool kCanRefuse = true;

    ShallowEnclosing() : _size(0) {}
    ShallowEnclosing(const ShallowEnclosing&) = delete;
    ShallowEnclosing& operator=(const ShallowEnclosing&) = delete;

    bool push(std::uint64_t item) {
        if (_size == kItems) [[unlikely]]
            return false;
        _items[_size++] = item;
        return true;
    }
    std::uint64_t pop() {
        return _items[--_size];
    }
    bool empty() const {
        return _size == 0;
    }

private:
    static constexpr std::size_t kItems = 32;

    // A count rather than a pointer into _items, which would keep the count
    // in memory rather than in a register.
    std::uint64_t _items[kItems];
    std::size_t _size;
};

// The same without bound, for bytes nested deeper than ShallowEnclosing holds.
class DeepEnclosing {
public:
    static constexpr bool kCanRefuse = false;

    bool push(std::uint64_t item) {
        _items.push() = item;
        return true;
    }
    std::uint64_t pop() {
        return _items.pop();
    }
    bool empty() const {
        return _items.empty();
    }

private:
    InlineStack<std::uint64_t> _items;
};

// The verdict of BSONValidator alone, in one pass that keeps no _id and
// builds no reason: true exactly when BSONValidator::run returns OK, and
// when it is false validateBSON asks BSONValidator why.
//
// Two things differ in form only. A size word is turned into the end it
// claims when it is read, and one that claims an end past the buffer, or a
// size too small for what must follow it, is refused at once: the reasoned
// walk can then only refuse, at that frame's end or before. And away from the
// buffer's end a name's terminator is looked for among the next kNameWindow
// bytes at once, all of them inside the buffer; nearer the end, as the
// reasoned walk looks for it.
class BSONShapeCheck {
public:
    BSONShapeCheck(const char* bytes, std::uint64_t limit) : _bytes(bytes), _limit(limit) {}

    // The end the document's size word claims, or 0 when the size word
    // alone refuses the bytes.
    std::uint32_t documentEnd() const {
        std::uint64_t end;
        return claimedEnd(0, kEmptyBSONObjSize, &end) ? static_cast<std::uint32_t>(end) : 0;
    }
    // The walk of the document at bytes whose size word claims end, a
    // documentEnd of its limit that is not 0. Static, with the check and
    // its stack of ends its own locals, so that they live in registers and
    // on its frame, and a caller that has the end already reaches the walk
    // by a jump.
    static bool run(const char* bytes, std::uint64_t limit, std::uint32_t end);

private:
    // The walk behind run, over a stack of enclosing documents that either
    // holds a fixed number of them (ShallowEnclosing) or grows
    // (DeepEnclosing). The fixed one refuses a push when full, and the walk
    // then starts again on the growing one.
    template <class Enclosing>
    static bool walk(const char* bytes, std::uint64_t limit, std::uint32_t end);
    // walk on DeepEnclosing, out of line, for a walk whose stack is full;
    // never called from that walk itself. The end is found again: it is
    // the documentEnd every caller of run has passed.
    template <class Enclosing>
    [[gnu::noinline, gnu::cold]] static bool walkDeep(const char* bytes, std::uint64_t limit) {
        if constexpr (Enclosing::kCanRefuse)
            return walk<DeepEnclosing>(bytes, limit, BSONShapeCheck(bytes, limit).documentEnd());
        else
            return false;
    }

    // The size word at position claims an end for a frame that starts
    // there: whether it is at least minimumSize on and not past the buffer,
    // and that end into *end when it is. kWordInside: the caller knows the
    // size word lies inside the buffer.
    template <bool kWordInside = false>
    [[gnu::always_inline]] bool claimedEnd(std::uint64_t position, std::int32_t minimumSize,
                                           std::uint64_t* end) const {
        if (!kWordInside && position + 4 > _limit)
            return false;
        const std::int32_t size = BSONElement::readLittleEndian<std::int32_t>(_bytes + position);
        if (size < minimumSize || position + static_cast<std::uint64_t>(size) > _limit)
            return false;
        *end = position + static_cast<std::uint64_t>(size);
        return true;
    }

    // An int32 length, that many bytes and a zero last one: the offset past
    // it, or 0 when it is not well formed. kWordInside: the caller knows the
    // length word lies inside the buffer.
    template <bool kWordInside = false>
    [[gnu::always_inline]] std::uint64_t stringEnd(std::uint64_t position, std::uint64_t* lengthGuess) const {
        std::uint64_t length;
        if (!readStringLength<kWordInside>(position, lengthGuess, &length))
            return 0;
        const std::uint64_t last = position + 4 + length - 1;
        if (last >= _limit || _bytes[last] != 0)
            return 0;
        return last + 1;
    }

    // The length word of a string at position into *length, when it lies
    // inside the buffer and is at least 1; its last byte is not looked at.
    template <bool kWordInside>
    [[gnu::always_inline]] bool readStringLength(std::uint64_t position, std::uint64_t* lengthGuess,
                                                 std::uint64_t* length) const {
        if (!kWordInside && position + 4 > _limit)
            return false;
        const std::int32_t word = BSONElement::readLittleEndian<std::int32_t>(_bytes + position);
        std::uint64_t stringLength;
        // The guess is always a length this check has let through, at least
        // 1 and at most INT32_MAX: a length equal to it needs no test of its
        // own.
        if (static_cast<std::uint32_t>(word) == *lengthGuess) [[likely]] {
            // Kept in the guess's form too: were the guess replaced by the
            // length just read, the next string would wait on this one's load.
            stringLength = confirmedGuess(*lengthGuess);
            *lengthGuess = stringLength;
        } else {
            if (word < 1)
                return false;
            stringLength = static_cast<std::uint64_t>(word);
            *lengthGuess = stringLength;
        }
        *length = stringLength;
        return true;
    }

    // A C string at position: the offset past its zero byte, or 0 when it
    // has none in range.
    std::uint64_t cStringEnd(std::uint64_t position) const {
        const std::uint64_t zero = findZero(_bytes, _limit, position);
        return zero < _limit ? zero + 1 : 0;
    }

    const char* const _bytes;
    const std::uint64_t _limit;
};

// A stored document's first field is its _id.
constexpr std::uint64_t kIdNameLength = 3;

// Each kind's walk ends in its own indirect jump to the next element's walk
// (a computed goto, not a switch): the switch would spend a range check and
// a jump back to its head on every element, the walk's speed is its
// instructions per element, and a jump per walk is predicted from the kind
// before it. The next element's offset is then a sum of constants once the
// jump and the name's guess are predicted, never a wait on the bytes just
// read.
bool BSONShapeCheck::run(const char* const bytes, const std::uint64_t limit, const std::uint32_t end) {
    return walk<ShallowEnclosing>(bytes, limit, end);
}

template <class Enclosing>
[[gnu::noinline]] bool BSONShapeCheck::walk(const char* const bytes, const std::uint64_t limit,
                                                         const std::uint32_t outerEnd) {
    const BSONShapeCheck check(bytes, limit);
    // The documents enclosing the walk, innermost last: each the end it
    // claims in the low half and the guessed step of its level's names in
    // the high half.
    Enclosing enclosing;
    // Below this an element's type byte and the kNameWindow bytes after it
    // lie inside the buffer, and so do the 4 bytes after a name that ends
    // among them: a length or size word there needs no check of its own.
    constexpr std::uint64_t kWindowReach = kNameWindow + 4;
    const std::uint64_t windowLimit = limit > kWindowReach ? limit - kWindowReach : 0;
    // The lengths of the last short name and the last string, the guesses
    // for the next ones. A name's guess is kept per document: an enclosing
    // document's is saved beside its end and taken back at the inner one's
    // end, since sub-documents and arrays name their fields otherwise than
    // the documents around them, and a sub-document starts with the guess
    // the last one to end had. The guess is confirmed on the window's zero
    // bits: its own bit set and none below it, which is the window's bits
    // shifted up by guessShift being the top bit alone. A guess is kept as
    // the step it moves pos by once confirmed: the type byte, the name and
    // its zero byte.
    constexpr std::uint64_t kStepPastName = 2;
    std::uint64_t innerNameStep = 1 + kStepPastName;
    unsigned guessShift = 0;
    std::uint64_t guessedStep = 0;
    // The guessed step with the commonest value sizes added, made when the
    // guess is: pos moves by one register, since an addition of a register
    // and a constant to it takes twice as long and lies on the walk's
    // chain from one element to the next.
    std::uint64_t guessedStepPastFour = 0;
    std::uint64_t guessedStepPastEight = 0;
    const auto guessStep = [&](std::uint64_t step) __attribute__((always_inline)) {
        guessShift = static_cast<unsigned>(31 + kStepPastName - step);
        guessedStep = step;
        guessedStepPastFour = confirmedGuess(step + 4);
        guessedStepPastEight = confirmedGuess(step + 8);
    };
    const auto guessedStepPast = [&](std::uint64_t valueSize) __attribute__((always_inline)) -> std::uint64_t {
        if (valueSize == 4)
            return guessedStepPastFour;
        if (valueSize == 8)
            return guessedStepPastEight;
        return guessedStep + valueSize;
    };
    const auto guessName = [&](std::uint64_t length) __attribute__((always_inline)) {
        guessStep(length + kStepPastName);
    };
    guessName(kIdNameLength);
    std::uint64_t stringGuess = 1;

    // The offset past the innermost document open, with kCodeWithScopeEnd
    // set for a CodeWScope's.
    std::uint64_t end = outerEnd;
    std::uint64_t pos = 4;
    // The zero bytes among the kNameWindow bytes after the type byte at pos;
    // none when they reach past the buffer's end, so that the name's end is
    // then looked for as the reasoned walk does.
    unsigned zeros = 0;
    const WindowZero windowZero = makeWindowZero();

    // Moves pos past the type byte, the name and then valueSize bytes;
    // false when the name has no end in the buffer, or, with wordAfter, when
    // the 4 bytes after it do not lie inside the buffer (which refuses the
    // bytes whatever the type, since each one that asks has a length or size
    // word there). In line in every walk below: a call per element would
    // cost more than the name's check.
    const auto skipName = [&](std::uint64_t valueSize = 0, bool wordAfter = false) __attribute__((always_inline)) -> bool {
        // The guess is held apart from the zeros that confirm it, so that
        // the next element's offset waits on the branch's prediction, not
        // on the window's bytes. The zeros are shifted in place and read
        // again below where they are needed, rather than kept; pos is
        // hidden there so that the read is not replaced by the one before.
        zeros <<= guessShift;
        if (static_cast<std::uint32_t>(zeros) == 0x80000000u) [[likely]] {
            pos += guessedStepPast(valueSize);
            return true;
        }
        const std::uint64_t at = confirmedGuess(pos);
        const unsigned windowZeros = at < windowLimit ? zerosInWindow(bytes + at + 1, windowZero) : 0;
        if (windowZeros != 0) {
            guessName(static_cast<unsigned>(std::countr_zero(windowZeros)));
            pos = at + guessedStep + valueSize;
        } else {
            const std::uint64_t nameEnd = findZero(bytes, limit, pos + 1);
            if (nameEnd >= limit)
                return false;
            pos = nameEnd + 1 + valueSize;
            if (wordAfter && pos + 4 > limit)
                return false;
        }
        return true;
    };

    // The type byte of the element at pos, its zeros read; one that is no
    // type past the buffer's end.
    const auto nextKind = [&]() __attribute__((always_inline)) -> unsigned char {
        if (pos < windowLimit) [[likely]] {
            zeros = zerosInWindow(bytes + pos + 1, windowZero);
        } else {
            if (pos >= limit)
                return kNoTypeByte;
            zeros = 0;
        }
        return static_cast<unsigned char>(bytes[pos]);
    };

    // Opens the document whose size word, inside the buffer, is at pos, and
    // moves pos to its first element. In line where a sub-document and a
    // CodeWScope's scope open, rather than a label both jump to: at such a
    // join the compiler copies the walk's registers on every sub-document.
    enum class OpenedDocument { Inside, Refused, TooDeep };
    const auto openDocument = [&]() __attribute__((always_inline)) -> OpenedDocument {
        std::uint64_t innerEnd;
        if (!check.claimedEnd<true>(pos, kEmptyBSONObjSize, &innerEnd))
            return OpenedDocument::Refused;
        if (!enclosing.push(end | (guessedStep << 32))) [[unlikely]]
            return OpenedDocument::TooDeep;
        end = innerEnd;
        pos += 4;
        guessStep(innerNameStep);
        return OpenedDocument::Inside;
    };

    // In the order of ElementKind.
    static const void* const kWalks[] = {
        &&invalid,
        &&endOfDocument,
        &&noValue,
        &&oneByte,
        &&fourBytes,
        &&eightBytes,
        &&objectIdBytes,
        &&text,
        &&dbRef,
        &&regEx,
        &&binary,
        &&codeAndScope,
        &&document,
    };
    static_assert(std::size(kWalks) == static_cast<std::size_t>(ElementKind::Document) + 1);
    // The walk of each type byte, found once.
    static const WalkTable kWalksByType = walksByType(kWalks);

    // The jump to the next element's walk after a fixed-size value and at a
    // document's first element: the commonest numbers by conditional branches
    // on the type byte, the other types through the table. An indirect jump
    // from there is predicted worse than those branches are, over runs of
    // numbers, and it waits on a second load; the branches go where the
    // table would for the same byte.
    static_assert(elementKindOf(NumberInt) == ElementKind::FourBytes);
    static_assert(elementKindOf(NumberDouble) == ElementKind::EightBytes);
    static_assert(elementKindOf(NumberLong) == ElementKind::EightBytes);
    // The byte is held at the width of the table's index, so that the jump
    // through the table spends no instruction widening it.
#define TELVO_WALK_NEXT_NUMBER_FIRST(kind)                              \
    do {                                                                \
        const std::size_t nextTypeByte = nextKind();                    \
        if (nextTypeByte == static_cast<unsigned char>(NumberInt))      \
            goto fourBytes;                                             \
        if (nextTypeByte == static_cast<unsigned char>(NumberDouble) || \
            nextTypeByte == static_cast<unsigned char>(NumberLong))     \
            goto eightBytes;                                            \
        ownJump<kind>();                                                \
        goto* kWalksByType.walks[nextTypeByte];                         \
    } while (false)

    goto* kWalksByType.walks[nextKind()];

noValue:
    if (!skipName())
        return false;
    TELVO_WALK_NEXT_NUMBER_FIRST(ElementKind::NoValue);

oneByte:
    if (!skipName(1))
        return false;
    TELVO_WALK_NEXT_NUMBER_FIRST(ElementKind::OneByte);

fourBytes:
    if (!skipName(4))
        return false;
    TELVO_WALK_NEXT_NUMBER_FIRST(ElementKind::FourBytes);

eightBytes:
    if (!skipName(8))
        return false;
    TELVO_WALK_NEXT_NUMBER_FIRST(ElementKind::EightBytes);

objectIdBytes:
    if (!skipName(kObjectIdSize))
        return false;
    TELVO_WALK_NEXT_NUMBER_FIRST(ElementKind::ObjectIdBytes);

text: {
    if (!skipName(0, true))
        return false;
    std::uint64_t length;
    if (!check.readStringLength<true>(pos, &stringGuess, &length))
        return false;
    // Past the string's zero byte. An element starting there inside the
    // window's limit has the zero byte inside the buffer too, so the one
    // check of pos covers both.
    pos += 4 + length;
    if (pos < windowLimit) [[likely]] {
        if (bytes[pos - 1] != 0)
            return false;
        zeros = zerosInWindow(bytes + pos + 1, windowZero);
        goto* kWalksByType.walks[static_cast<unsigned char>(bytes[pos])];
    }
    if (pos > limit || bytes[pos - 1] != 0)
        return false;
    goto* kWalksByType.walks[nextKind()];
}

dbRef:
    if (!skipName(0, true))
        return false;
    pos = check.stringEnd<true>(pos, &stringGuess);
    if (pos == 0)
        return false;
    pos += kObjectIdSize;
    goto* kWalksByType.walks[nextKind()];

regEx:
    if (!skipName())
        return false;
    pos = check.cStringEnd(pos);
    if (pos == 0 || (pos = check.cStringEnd(pos)) == 0)
        return false;
    goto* kWalksByType.walks[nextKind()];

binary: {
    if (!skipName(0, true))
        return false;
    const std::int32_t length = BSONElement::readLittleEndian<std::int32_t>(bytes + pos);
    if (length < 0)
        return false;
    pos += 4 + 1 + static_cast<std::uint64_t>(length);
    goto* kWalksByType.walks[nextKind()];
}

codeAndScope: {
    if (!skipName(0, true))
        return false;
    // Its size word, the code, then the scope document.
    constexpr std::int32_t kMinimumCodeWScopeSize = 4 + 5 + kEmptyBSONObjSize;
    std::uint64_t scopeEnd;
    if (!check.claimedEnd<true>(pos, kMinimumCodeWScopeSize, &scopeEnd))
        return false;
    const std::uint64_t codeEnd = check.stringEnd(pos + 4, &stringGuess);
    if (codeEnd == 0)
        return false;
    if (!enclosing.push(end | (guessedStep << 32))) [[unlikely]]
        return walkDeep<Enclosing>(bytes, limit);
    end = scopeEnd | kCodeWithScopeEnd;
    pos = codeEnd;
    // The scope's size word, which the scope's claimed end does not place
    // inside the buffer on its own.
    if (pos + 4 > limit)
        return false;
    if (const OpenedDocument opened = openDocument(); opened != OpenedDocument::Inside)
        return opened == OpenedDocument::TooDeep && walkDeep<Enclosing>(bytes, limit);
    TELVO_WALK_NEXT_NUMBER_FIRST(ElementKind::CodeAndScope);
}

document:
    if (!skipName(0, true))
        return false;
    if (const OpenedDocument opened = openDocument(); opened != OpenedDocument::Inside) [[unlikely]]
        return opened == OpenedDocument::TooDeep && walkDeep<Enclosing>(bytes, limit);
    TELVO_WALK_NEXT_NUMBER_FIRST(ElementKind::Document);

endOfDocument:
    // The end of a document, and of the CodeWScope around it if any.
    ++pos;
    if (pos != end)
        return false;
    if (enclosing.empty())
        return true;
    {
        const std::uint64_t enclosingDocument = enclosing.pop();
        end = static_cast<std::uint32_t>(enclosingDocument);
        innerNameStep = guessedStep;
        guessStep(enclosingDocument >> 32);
    }
    if (end & kCodeWithScopeEnd) [[unlikely]] {
        if (pos != (end & ~std::uint64_t{kCodeWithScopeEnd}))
            return false;
        // A CodeWScope is always opened inside a document.
        end = static_cast<std::uint32_t>(enclosing.pop());
    }
    goto* kWalksByType.walks[nextKind()];

invalid:
    return false;
#undef TELVO_WALK_NEXT_NUMBER_FIRST
}

}  // namespace

namespace bson_validate_internal {

bool isValidBSON(const char* bytes, std::uint64_t maxLength) {
    if (maxLength < static_cast<std::uint64_t>(kEmptyBSONObjSize))
        return false;
    const std::uint64_t limit = std::min(maxLength, kMaxValidatedLength);
    const std::uint32_t end = BSONShapeCheck(bytes, limit).documentEnd();
    return end != 0 && BSONShapeCheck::run(bytes, limit, end);
}

Status validateBSONWithReason(const char* bytes, std::uint64_t maxLength) {
    if (maxLength < static_cast<std::uint64_t>(kEmptyBSONObjSize))
        return Status(ErrorCode::InvalidBSON, "bson data has to be at least 5 bytes");
    BSONValidator validator(bytes, std::min(maxLength, kMaxValidatedLength));
    return validator.run();
}

}  // namespace bson_validate_internal

bool isValidBSONDocument(const char* bytes, std::int32_t size) {
    if (size < kEmptyBSONObjSize)
        return false;
    if (BSONElement::readLittleEndian<std::int32_t>(bytes) != size) [[unlikely]]
        return bson_validate_internal::isValidBSON(bytes, static_cast<std::uint64_t>(size));
    // The size word claims exactly the bytes there are, which are more than
    // it must at least claim: it is the end documentEnd would find.
    return BSONShapeCheck::run(bytes, static_cast<std::uint64_t>(size), static_cast<std::uint32_t>(size));
}

bool isValidBSONDocumentOfItsSize(const char* bytes, std::int32_t size) {
    return BSONShapeCheck::run(bytes, static_cast<std::uint64_t>(size), static_cast<std::uint32_t>(size));
}

Status validateBSON(const char* bytes, std::uint64_t maxLength) {
    if (bson_validate_internal::isValidBSON(bytes, maxLength)) [[likely]]
        return Status::OK();
    return bson_validate_internal::validateBSONWithReason(bytes, maxLength);
}

}  // namespace telvo
