/*
 * Renders documents and single elements as JSON-like text in the format the caller chooses. Each
 * jsonString method creates a JsonWriter that appends everything to one string. Scalars are
 * written at once by the switch in element(); a non-empty document or array only gets its opening
 * bracket and a frame on the writer's stack, and run() then steps the topmost frame until the
 * stack is empty. Nested values are therefore finished before their parent continues, and depth
 * costs heap memory instead of call stack.
 */
#include "telvo/bson/bson_json.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/bson/oid.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/base64.h"
#include "telvo/foundation/time_support.h"

namespace telvo {

namespace {

// Holes of sparse arrays are written as "undefined", one per missing index.
// An element name such as "2000000000" would otherwise make a few bytes of
// input write gigabytes of text; past this many in one rendering, elements
// are written where they stand.
constexpr long long kMaxArrayHolesPerRendering = 1500000;

void appendEscaped(std::string& out, StringData text, bool escapeSlash) {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    const char* p = text.rawData();
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        // Unsigned, because where char is signed a UTF-8 byte such as 0xc3 would be negative and
        // fall under the c < 0x20 test below.
        const unsigned char c = static_cast<unsigned char>(p[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '/':
                out += escapeSlash ? "\\/" : "/";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHexDigits[c >> 4];
                    out += kHexDigits[c & 0xf];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
}

// A quoted, escaped text.
void appendQuoted(std::string& out, StringData text) {
    out += '"';
    appendEscaped(out, text, false);
    out += '"';
}

// The characters of a length-prefixed string, embedded NULs included.
StringData lengthPrefixedText(const char* text, int lengthWithNul) {
    // The length counts the closing NUL, so "hi" has length 3 and yields 2 characters. The guard
    // turns 0 or a negative length into an empty text; without it the conversion to size_t would
    // give a huge size.
    return StringData(text, lengthWithNul > 0 ? static_cast<std::size_t>(lengthWithNul - 1) : 0);
}

// Finite doubles as printf "%.16g" writes them; NaN and the infinities by
// name (not strict JSON, but what every format has always written).
void appendNumber(std::string& out, double value) {
    if (value >= -DBL_MAX && value <= DBL_MAX) {
        // The longest output of %.16g is 23 characters, sign, point and exponent included, so 32
        // bytes leave room for the NUL.
        char text[32];
        std::snprintf(text, sizeof(text), "%.16g", value);
        out += text;
    } else if (std::isnan(value)) {
        out += "NaN";
    } else {
        out += value > 0 ? "Infinity" : "-Infinity";
    }
}

template <class Integer>
void appendInteger(std::string& out, Integer value) {
    out += std::to_string(value);
}

void appendIndent(std::string& out, int pretty) {
    out += '\n';
    out.append(static_cast<std::size_t>(pretty) * 2, ' ');
}

// The index an array element's name reads as: its leading decimal digits,
// 0 without any; saturated far above any real index.
long long arrayIndexOf(const BSONElement& e) {
    long long index = 0;
    for (const char* p = e.fieldName(); *p >= '0' && *p <= '9'; ++p) {
        index = index * 10 + (*p - '0');
        // Tested after each digit, so the next multiplication starts from at most INT_MAX and
        // cannot overflow a long long, however many digits the name has.
        if (index > INT_MAX)
            return INT_MAX;
    }
    return index;
}

// Renders one element or document into a string, keeping the documents and
// arrays being written on an explicit stack instead of the call stack.
class JsonWriter {
public:
    explicit JsonWriter(std::string& out) : _out(out) {}

    void writeDocument(const BSONObj& document, JsonFormat format, int pretty) {
        openDocument(document, format, pretty, nullptr);
        run();
    }

    void writeElement(const BSONElement& e, JsonFormat format, bool includeFieldNames, int pretty) {
        element(e, format, includeFieldNames, pretty);
        run();
    }

private:
    // State of one document or array whose closing bracket is still to be written. Format and
    // indentation are kept per frame because a code scope switches to Extended without indentation
    // inside a document of another format.
    struct Frame {
        bool isArray;
        BSONObjIterator it;
        JsonFormat format;
        int pretty;
        // Documents: no element written yet. Arrays: the walk has not begun.
        bool first;
        // Arrays: the running index and the element waiting to be written.
        long long index;
        BSONElement pending;
        // Written after the closing bracket.
        const char* suffix;
    };

    void openDocument(const BSONObj& document, JsonFormat format, int pretty, const char* suffix) {
        // An empty document is written whole, suffix included, and gets no frame, so a document on
        // the stack has at least one element.
        if (document.isEmpty()) {
            _out += "{}";
            if (suffix)
                _out += suffix;
            return;
        }
        _out += "{ ";
        _stack.push_back(Frame{false, BSONObjIterator(document), format, pretty, true, 0, BSONElement(), suffix});
    }

    void openArray(const BSONObj& array, JsonFormat format, int pretty) {
        if (array.isEmpty()) {
            _out += "[]";
            return;
        }
        _out += "[ ";
        Frame frame{true, BSONObjIterator(array), format, pretty, true, 0, BSONElement(), nullptr};
        // Fetched ahead, since stepArray must compare the next element's name with the index
        // before writing it. The array is not empty here, so the first step has an element.
        frame.pending = frame.it.next();
        _stack.push_back(frame);
    }

    // Only the top frame moves. When a step opens a nested value, its frame lands on top and is
    // worked off first, after which the parent carries on from its own iterator.
    void run() {
        while (!_stack.empty()) {
            if (_stack.back().isArray)
                stepArray();
            else
                stepDocument();
        }
    }

    void close(const char* bracket) {
        _out += bracket;
        // Read before the pop, which destroys the frame. The suffix carries text that belongs
        // after a nested value whose contents are written only later.
        if (const char* suffix = _stack.back().suffix)
            _out += suffix;
        _stack.pop_back();
    }

    void stepDocument() {
        Frame& frame = _stack.back();
        // Held by value, because element() takes a reference and may push a frame, which can move
        // the stack's storage.
        const BSONElement e = frame.it.next();
        if (e.eoo()) {
            close(" }");
            return;
        }
        // With pretty 1, { a: 1, b: 2 } puts b on a new line after two spaces; the first element
        // stays on the line of the bracket.
        if (!frame.first) {
            _out += ',';
            if (frame.pretty)
                appendIndent(_out, frame.pretty);
            else
                _out += ' ';
        }
        frame.first = false;
        const JsonFormat format = frame.format;
        // 0 means no indentation and has to stay 0; adding 1 would switch it on for nested values.
        const int pretty = frame.pretty ? frame.pretty + 1 : 0;
        element(e, format, true, pretty);  // may push, invalidating frame
    }

    // Each step writes one entry, "undefined" for an index the names skip.
    void stepArray() {
        Frame& frame = _stack.back();
        if (!frame.first) {
            if (frame.pending.eoo()) {
                close(" ]");
                return;
            }
            _out += ", ";
        }
        frame.first = false;
        if (frame.pretty)
            appendIndent(_out, frame.pretty);
        // Elements named 0 and 2 with the values 1 and 3 give [ 1, undefined, 3 ]: after the first
        // element index is 1, below 2, so one hole is written and index rises to 2, where the
        // element follows. A name at or below the index adds no holes. The hole count belongs to
        // the writer, so all arrays in one rendering share the limit.
        if (frame.index < arrayIndexOf(frame.pending) && _holesWritten < kMaxArrayHolesPerRendering) {
            _out += "undefined";
            ++_holesWritten;
            ++frame.index;
            return;
        }
        // The copy and the advance both come before element(), after which frame may be unusable;
        // the parent must already stand past this element when it resumes.
        const BSONElement e = frame.pending;
        frame.pending = frame.it.next();
        ++frame.index;
        const JsonFormat format = frame.format;
        const int pretty = frame.pretty ? frame.pretty + 1 : 0;
        element(e, format, false, pretty);  // may push, invalidating frame
    }

    void appendDate(const BSONElement& e, JsonFormat format, int pretty) {
        const long long millis = e.date().asInt64();
        if (format == Extended) {
            _out += "{ \"$date\" : ";
            // Dates before 1970 are written as a count of milliseconds: -1 gives { "$date" : {
            // "$numberLong" : "-1" } }.
            if (millis < 0) {
                _out += "{ \"$numberLong\" : \"";
                appendInteger(_out, millis);
                _out += "\" }";
            } else {
                appendQuoted(_out, dateToISOString(e.date(), true));
            }
            _out += " }";
            return;
        }
        _out += "Date( ";
        if (pretty && millis >= 0)
            appendQuoted(_out, dateToISOString(e.date(), true));
        else
            appendInteger(_out, millis);
        _out += " )";
    }

    void appendNumberInt(const BSONElement& e, JsonFormat format) {
        if (format == ShellMixed) {
            _out += "NumberInt(";
            appendInteger(_out, e.numberInt());
            _out += ')';
        } else {
            // Going through a double loses nothing: a 32-bit integer has at most ten digits and
            // appendNumber keeps sixteen.
            appendNumber(_out, e.numberInt());
        }
    }

    void appendNumberLong(const BSONElement& e, JsonFormat format) {
        if (format == ShellConstructors) {
            _out += "NumberLong(";
            appendInteger(_out, e.numberLong());
            _out += ')';
        } else {
            // The digits go into a string because a reader that holds numbers as doubles would
            // round large values: 9007199254740993 would come back as 9007199254740992.
            _out += "{ \"$numberLong\" : \"";
            appendInteger(_out, e.numberLong());
            _out += "\" }";
        }
    }

    void appendCodeWScope(const BSONElement& e) {
        const StringData code = lengthPrefixedText(e.codeWScopeCode(), e.codeWScopeCodeLen());
        const BSONObj scope = e.codeWScopeObject();
        if (scope.isEmpty()) {
            appendQuoted(_out, code);
            return;
        }
        _out += "{ \"$code\" : ";
        appendQuoted(_out, code);
        _out += " , \"$scope\" : ";
        // The scope is only opened here and run() writes it later, so the brace that closes the
        // outer object travels as the suffix. Appending it here would place it ahead of the
        // scope's contents.
        openDocument(scope, Extended, 0, " }");
    }

    void appendBinData(const BSONElement& e) {
        int len = 0;
        const char* data = e.binData(len);
        char subtype[3];
        // The buffer holds two hex digits and the NUL. Going through unsigned char keeps the value
        // within 0 to 255, so two digits are enough.
        std::snprintf(subtype, sizeof(subtype), "%02x",
                      static_cast<unsigned>(static_cast<unsigned char>(e.binDataType())));
        _out += "{ \"$binary\" : \"";
        _out += base64::encode(data, len);
        _out += "\", \"$type\" : \"";
        _out += subtype;
        _out += "\" }";
    }

    void appendObjectId(const BSONElement& e, JsonFormat format) {
        if (format == ShellConstructors) {
            _out += "ObjectId( ";
            appendQuoted(_out, e.oid().toString());
            _out += " )";
        } else {
            _out += "{ \"$oid\" : ";
            appendQuoted(_out, e.oid().toString());
            _out += " }";
        }
    }

    void appendRegex(const BSONElement& e, JsonFormat format) {
        if (format == Extended) {
            _out += "{ \"$regex\" : ";
            appendQuoted(_out, e.regex());
            _out += ", \"$options\" : ";
            appendQuoted(_out, e.regexFlags());
            _out += " }";
        } else {
            _out += '/';
            // Slashes are escaped here since a bare one would end the literal: a/b is written as
            // /a\/b/.
            appendEscaped(_out, e.regex(), true);
            _out += '/';
            for (const char* flag = e.regexFlags(); *flag; ++flag) {
                if (*flag == 'g' || *flag == 'i' || *flag == 'm')
                    _out += *flag;
            }
        }
    }

    void appendDBRef(const BSONElement& e, JsonFormat format) {
        const StringData ns = lengthPrefixedText(e.valuestr(), e.valuestrsize());
        if (format == ShellConstructors) {
            _out += "Dbref( ";
            appendQuoted(_out, ns);
            _out += ", ";
            appendQuoted(_out, e.dbrefId().toString());
            _out += " )";
        } else {
            _out += "{ \"$ref\" : ";
            appendQuoted(_out, ns);
            _out += ", \"$id\" : ";
            appendQuoted(_out, e.dbrefId().toString());
            _out += " }";
        }
    }

    void appendTimestamp(const BSONElement& e, JsonFormat format) {
        const unsigned long long seconds = e.timestampMillis() / 1000;
        if (format == ShellConstructors) {
            _out += "Timestamp( ";
            appendInteger(_out, seconds);
            _out += ", ";
            appendInteger(_out, e.timestampIncrement());
            _out += " )";
        } else {
            _out += "{ \"$timestamp\" : { \"t\" : ";
            appendInteger(_out, seconds);
            _out += ", \"i\" : ";
            appendInteger(_out, e.timestampIncrement());
            _out += " } }";
        }
    }

    // The field name and the value of one element; a nested document or
    // array is opened on the stack and written by run().
    void element(const BSONElement& e, JsonFormat format, bool includeFieldNames, int pretty) {
        if (includeFieldNames) {
            appendQuoted(_out, e.fieldNameSlice());
            _out += " : ";
        }
        switch (e.type()) {
            case NumberDouble:
                appendNumber(_out, e.numberDouble());
                break;
            case NumberInt:
                appendNumberInt(e, format);
                break;
            case NumberLong:
                appendNumberLong(e, format);
                break;
            case String:
            case Symbol:
            case Code:
                appendQuoted(_out, lengthPrefixedText(e.valuestr(), e.valuestrsize()));
                break;
            case CodeWScope:
                appendCodeWScope(e);
                break;
            case Object:
                openDocument(e.embeddedObject(), format, pretty, nullptr);
                break;
            case Array:
                openArray(e.embeddedObject(), format, pretty);
                break;
            case BinData:
                appendBinData(e);
                break;
            case Undefined:
                _out += format == Extended ? "{ \"$undefined\" : true }" : "undefined";
                break;
            case ObjectId:
                appendObjectId(e, format);
                break;
            case Bool:
                _out += e.boolean() ? "true" : "false";
                break;
            case Date:
                appendDate(e, format, pretty);
                break;
            case Null:
                _out += "null";
                break;
            case RegEx:
                appendRegex(e, format);
                break;
            case DBRef:
                appendDBRef(e, format);
                break;
            case Timestamp:
                appendTimestamp(e, format);
                break;
            case MinKey:
                _out += "{ \"$minKey\" : 1 }";
                break;
            case MaxKey:
                _out += "{ \"$maxKey\" : 1 }";
                break;
            // A type without a case above has no text form, so it is reported with its number
            // instead of being skipped.
            default:
                massert(10312,
                        "Cannot create a properly formatted JSON string with element: " + e.toString(true, false) +
                            " of type: " + std::to_string(static_cast<int>(e.type())),
                        false);
        }
    }

    std::string& _out;
    std::vector<Frame> _stack;
    long long _holesWritten = 0;
};

}  // namespace

std::string escapeJsonString(StringData text, bool escapeSlash) {
    std::string out;
    out.reserve(text.size());
    appendEscaped(out, text, escapeSlash);
    return out;
}

std::string BSONObj::jsonString(JsonFormat format, int pretty) const {
    std::string out;
    // A new writer for each call starts with an empty stack and a fresh allowance of array holes.
    JsonWriter(out).writeDocument(*this, format, pretty);
    return out;
}

std::string BSONElement::jsonString(JsonFormat format, bool includeFieldNames, int pretty) const {
    std::string out;
    JsonWriter(out).writeElement(*this, format, includeFieldNames, pretty);
    return out;
}

}  // namespace telvo
