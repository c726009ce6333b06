// The debug text of elements and documents and the byte dump of a document.

#include <cstring>
#include <ostream>
#include <string>

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/bson/oid.h"
#include "telvo/bson/util/builder.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/hex.h"

namespace telvo {

namespace {

// Deeper elements show "..." (or fail when the full text is asked for).
constexpr int kMaxTextDepth = 100;

// Strings longer than this (their length word, NUL included) show only their
// first bytes unless the full text is asked for.
constexpr int kMaxShortStringSize = 160;
// Must stay below kMaxShortStringSize: the prefix is copied without a look at the length, so a
// larger one could run past the string's end.
constexpr int kShortStringPrefix = 150;
// Code is cut on the same plan with smaller numbers: a length word of 80 still shows the whole
// text, 81 shows 70 bytes.
constexpr int kMaxShortCodeSize = 80;
constexpr int kShortCodePrefix = 70;

constexpr int kMaxElementSize = 0x3fffffff;

// A length-prefixed string's characters up to its first NUL, never beyond the
// length word's count: the debug text is also shown for damaged documents.
StringData lengthBoundedText(const char* text, int lengthWithNul) {
    // A length word of 3 allows two characters. Zero, one or a negative word gives a limit of 0,
    // so strnlen reads nothing and the negative value never turns into a huge size_t.
    const std::size_t limit = lengthWithNul > 1 ? static_cast<std::size_t>(lengthWithNul - 1) : 0;
    return StringData(text, strnlen(text, limit));
}

// Writes only the text; the caller adds the "..." and must test the same size against the same
// maximum, or the mark and the cut disagree. The shortened form copies a fixed number of bytes,
// whereas the other form stops at the first NUL.
void appendShortened(StringBuilder& s, const BSONElement& e, bool full, int maxSize, int prefix) {
    const int size = e.valuestrsize();
    if (!full && size > maxSize)
        s.appendBytes(e.valuestr(), prefix);
    else
        s << lengthBoundedText(e.valuestr(), size);
}

}  // namespace

// Calls BSONObj::toString for nested values, which calls back here for each element. Only the step
// from an element into its nested document raises depth, so the call stack is bounded by
// kMaxTextDepth: elements at depth 100 are still written, those at 101 are not.
void BSONElement::toString(StringBuilder& s, bool includeFieldName, bool full, int depth) const {
    if (depth > kMaxTextDepth) {
        // Fails only when the full text was asked for, since "..." would then be a silent
        // omission.
        uassert(16150, "Reached maximum recursion depth of " + std::to_string(kMaxTextDepth), !full);
        s << "...";
        return;
    }
    if (includeFieldName && !eoo())
        s << fieldName() << ": ";

    switch (type()) {
        case EOO:
            s << "EOO";
            break;
        case NumberDouble:
            s.appendDoubleText(numberDouble());
            break;
        case NumberInt:
            s << numberInt();
            break;
        case NumberLong:
            s << numberLong();
            break;
        case telvo::String:
        case Symbol:
            s << '"';
            appendShortened(s, *this, full, kMaxShortStringSize, kShortStringPrefix);
            // The ellipsis goes inside the closing quote. Quotes within the string are not
            // escaped, so the text is for reading and not for parsing back.
            s << (!full && valuestrsize() > kMaxShortStringSize ? "...\"" : "\"");
            break;
        case Code:
            appendShortened(s, *this, full, kMaxShortCodeSize, kShortCodePrefix);
            if (!full && valuestrsize() > kMaxShortCodeSize)
                s << "...";
            break;
        case Object:
            embeddedObject().toString(s, false, full, depth + 1);
            break;
        case telvo::Array:
            // Passing true drops the members' names, which are only their positions.
            embeddedObject().toString(s, true, full, depth + 1);
            break;
        case BinData:
            s << "BinData";
            if (full) {
                int len = 0;
                const char* data = binDataPayload(len);
                // A negative payload length is shown as an empty payload instead of being handed
                // to toHex.
                s << '(' << static_cast<int>(binDataType()) << ", " << toHex(data, len > 0 ? len : 0) << ')';
            }
            break;
        case Undefined:
            s << "undefined";
            break;
        case ObjectId:
            s << "ObjectId('" << oid() << "')";
            break;
        case Bool:
            s << (boolean() ? "true" : "false");
            break;
        case Date:
            s << "new Date(" << date().asInt64() << ")";
            break;
        case Null:
            s << "null";
            break;
        case RegEx:
            s << '/' << regex() << '/' << regexFlags();
            break;
        case DBRef:
            s << "DBRef('" << lengthBoundedText(valuestr(), valuestrsize()) << "'," << dbrefId() << ")";
            break;
        case CodeWScope:
            s << "CodeWScope( " << lengthBoundedText(codeWScopeCode(), codeWScopeCodeLen()) << ", ";
            // The scope counts as one more level: a chain of code-with-scope
            // values nested in each other's scopes stays within the limit.
            codeWScopeObject().toString(s, false, full, depth + 1);
            s << ")";
            break;
        case Timestamp:
            s << "Timestamp " << timestampMillis() << '|' << timestampIncrement();
            break;
        case MinKey:
            s << "MinKey";
            break;
        case MaxKey:
            s << "MaxKey";
            break;
        // A type byte without a case of its own is shown by number.
        default:
            s << "?type=" << static_cast<int>(type());
            break;
    }
}

// The entry point for callers; the depth count starts at 0 here.
std::string BSONElement::toString(bool includeFieldName, bool full) const {
    StringBuilder s;
    toString(s, includeFieldName, full, 0);
    return s.str();
}

std::ostream& operator<<(std::ostream& stream, const BSONElement& element) {
    return stream << element.toString(true, false);
}

// Checks the layout while writing, so a damaged document raises instead of being read past its
// end. In { a: 1 }, 12 bytes long, the int element starts at offset 4 and takes 7 bytes, and the
// EOO at offset 11 takes the last one, 11 + 1 == 12.
void BSONObj::toString(StringBuilder& s, bool isArray, bool full, int depth) const {
    if (isEmpty()) {
        s << (isArray ? "[]" : "{}");
        return;
    }
    s << (isArray ? "[ " : "{ ");
    const int size = objsize();
    BSONObjIterator it(*this);
    bool first = true;
    while (true) {
        massert(10327, "Object does not end with EOO", it.hasMoreOrEnd());
        const BSONElement e = it.next(true);
        const int elementSize = e.size();
        // A size of zero or less would keep the loop from moving forward.
        massert(10328, "Invalid element size", elementSize > 0);
        massert(10329, "Element too large", elementSize <= kMaxElementSize);
        const int offset = static_cast<int>(e.rawdata() - _bytes);
        massert(10330, "Element extends past end of object", offset + elementSize <= size);
        if (e.eoo()) {
            // An end marker is accepted only as the very last byte; one found earlier means the
            // size word and the elements disagree.
            massert(10331, "EOO Before end of object", offset + elementSize == size);
            break;
        }
        if (!first)
            s << ", ";
        first = false;
        // depth is passed on unchanged, because the elements belong to this document's own level.
        e.toString(s, !isArray, full, depth);
    }
    s << (isArray ? " ]" : " }");
}

std::string BSONObj::toString(bool isArray, bool full) const {
    StringBuilder s;
    toString(s, isArray, full, 0);
    return s.str();
}

// Uses the shortened form, so deep nesting shows as "..." in a stream and does not raise 16150.
std::ostream& operator<<(std::ostream& stream, const BSONObj& object) {
    return stream << object.toString(false, false);
}

void BSONObj::logHexDump() const {
    StringBuilder dump;
    const int size = objsize();
    for (int i = 0; i < size; ++i) {
        // Without the unsigned cast, bytes from 0x80 up would be sign-extended where char is
        // signed and print as ffffff80.
        const unsigned char c = static_cast<unsigned char>(_bytes[i]);
        char line[32];
        std::snprintf(line, sizeof(line), "%x\t%x", static_cast<unsigned>(i), static_cast<unsigned>(c));
        dump << line;
        // Bytes in this range get their character as a third column: 'a' at offset 5 gives 5, 61
        // and a. Others, digits included, show as hex only.
        if (c >= 'A' && c <= 'z')
            dump << '\t' << static_cast<char>(c);
        dump << '\n';
    }
    // The dump is gathered first and logged in one go, so its lines stay together.
    log() << dump.str();
}

}  // namespace telvo
