#include "telvo/bson/bson_validate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "telvo/bson/bson_test_support.h"
#include "telvo/bson/bsonobjbuilder.h"

namespace telvo {
namespace {

using namespace bson_test;

Status validate(const std::string& bytes) {
    return validateBSON(bytes.data(), bytes.size());
}

const char kUnknownId[] = " in object with unknown _id";

// A plain recursive reading of the same layout, every read checked against
// the end of the input: the verdict the validator's walks must both give.
class ReferenceValidator {
public:
    ReferenceValidator(const char* bytes, std::uint64_t maxLength)
        : _bytes(reinterpret_cast<const unsigned char*>(bytes)), _end(std::min<std::uint64_t>(maxLength, 0x7fffffff)) {}

    bool valid() const {
        return _end >= 5 && document(0).has_value();
    }

private:
    bool fits(std::uint64_t at, std::uint64_t count) const {
        return at <= _end && count <= _end - at;
    }
    std::optional<std::int32_t> int32At(std::uint64_t at) const {
        if (!fits(at, 4))
            return std::nullopt;
        std::int32_t value;
        std::memcpy(&value, _bytes + at, 4);
        return value;
    }
    // Each reader takes the offset of its first byte and gives the offset
    // just past its last one.
    std::optional<std::uint64_t> cString(std::uint64_t at) const {
        for (std::uint64_t i = at; i < _end; ++i) {
            if (_bytes[i] == 0)
                return i + 1;
        }
        return std::nullopt;
    }
    std::optional<std::uint64_t> string(std::uint64_t at) const {
        const std::optional<std::int32_t> length = int32At(at);
        if (!length || *length < 1 || !fits(at + 4, static_cast<std::uint64_t>(*length)))
            return std::nullopt;
        const std::uint64_t end = at + 4 + static_cast<std::uint64_t>(*length);
        if (_bytes[end - 1] != 0)
            return std::nullopt;
        return end;
    }
    std::optional<std::uint64_t> document(std::uint64_t at) const {
        const std::optional<std::int32_t> size = int32At(at);
        if (!size)
            return std::nullopt;
        std::uint64_t pos = at + 4;
        while (true) {
            if (pos >= _end)
                return std::nullopt;
            const signed char type = static_cast<signed char>(_bytes[pos]);
            if (type == EOO) {
                ++pos;
                if (pos - at != static_cast<std::uint64_t>(static_cast<std::int64_t>(*size)))
                    return std::nullopt;
                return pos;
            }
            const std::optional<std::uint64_t> valueStart = cString(pos + 1);
            if (!valueStart)
                return std::nullopt;
            const std::optional<std::uint64_t> valueEnd = value(type, *valueStart);
            if (!valueEnd || *valueEnd > _end)
                return std::nullopt;
            pos = *valueEnd;
        }
    }
    std::optional<std::uint64_t> value(signed char type, std::uint64_t at) const {
        switch (type) {
            case MinKey:
            case MaxKey:
            case Null:
            case Undefined:
                return at;
            case Bool:
                return at + 1;
            case NumberInt:
                return at + 4;
            case NumberDouble:
            case NumberLong:
            case Timestamp:
            case Date:
                return at + 8;
            case ObjectId:
                return at + 12;
            case String:
            case Code:
            case Symbol:
                return string(at);
            case DBRef: {
                const std::optional<std::uint64_t> end = string(at);
                if (!end)
                    return std::nullopt;
                return *end + 12;
            }
            case RegEx: {
                const std::optional<std::uint64_t> patternEnd = cString(at);
                if (!patternEnd)
                    return std::nullopt;
                return cString(*patternEnd);
            }
            case BinData: {
                const std::optional<std::int32_t> length = int32At(at);
                if (!length || *length < 0)
                    return std::nullopt;
                return at + 5 + static_cast<std::uint64_t>(*length);
            }
            case CodeWScope: {
                const std::optional<std::int32_t> total = int32At(at);
                if (!total)
                    return std::nullopt;
                const std::optional<std::uint64_t> codeEnd = string(at + 4);
                if (!codeEnd)
                    return std::nullopt;
                const std::optional<std::uint64_t> end = document(*codeEnd);
                if (!end || *end - at != static_cast<std::uint64_t>(static_cast<std::int64_t>(*total)))
                    return std::nullopt;
                return end;
            }
            case Object:
            case Array:
                return document(at);
            default:
                return std::nullopt;
        }
    }

    const unsigned char* const _bytes;
    const std::uint64_t _end;
};

// Random well-formed documents holding every type, and corruptions of them.
class DocumentGenerator {
public:
    explicit DocumentGenerator(std::uint32_t seed) : _random(seed) {}

    std::string document(int depth = 0) {
        std::string elements;
        const int count = below(depth == 0 ? 12 : 5);
        for (int i = 0; i < count; ++i)
            elements += element(depth, depth == 0 && below(4) == 0 ? std::string("_id") : name());
        return rawDocument(elements);
    }

    // The common shape of a stored document: an _id, then top-level values
    // of no size, a fixed size or strings, at times one generated element
    // after them.
    std::string flatDocument() {
        static const char kFlatTypes[] = {NumberDouble, String, Undefined, ObjectId, Bool, Date, Null,
                                          Code, Symbol, NumberInt, Timestamp, NumberLong, MinKey, MaxKey};
        std::string elements = elementOfType(NumberInt, 0, "_id");
        for (int i = below(12); i > 0; --i)
            elements += elementOfType(kFlatTypes[below(static_cast<int>(sizeof(kFlatTypes)))], 0, name());
        if (below(4) == 0)
            elements += element(0, name());
        return rawDocument(elements);
    }

    // A generated document inside levels levels of sub-documents, arrays
    // and code-with-scopes, each holding the next as its last element after
    // a few generated ones: deeper than the walks keep without allocating.
    std::string deepDocument(int levels) {
        std::string doc = document();
        for (int level = 0; level < levels; ++level) {
            std::string elements;
            for (int i = below(3); i > 0; --i)
                elements += element(4, name());
            switch (below(3)) {
                case 0:
                    elements += rawElement(Object, name(), doc);
                    break;
                case 1:
                    elements += rawElement(Array, name(), doc);
                    break;
                default: {
                    const std::string code = string();
                    elements += rawElement(CodeWScope, name(),
                                           le(static_cast<std::int32_t>(4 + code.size() + doc.size())) + code + doc);
                }
            }
            doc = rawDocument(elements);
        }
        return doc;
    }

    // One of: a cut, an overwritten byte, an overwritten int32, bytes after
    // the end, a zero byte (a terminator, an end marker or part of a length)
    // made non-zero.
    std::string corrupt(const std::string& doc) {
        std::string bad = doc;
        if (bad.empty())
            return std::string(static_cast<std::size_t>(below(6)), '\x05');
        const std::size_t at = static_cast<std::size_t>(below(static_cast<int>(doc.size())));
        switch (below(5)) {
            case 4: {
                const std::size_t zero = bad.find('\0', at);
                bad[zero == std::string::npos ? bad.size() - 1 : zero] = below(2) ? 'a' : static_cast<char>(1 + below(255));
                break;
            }
            case 0:
                bad.resize(at);
                break;
            case 1: {
                static const char kBytes[] = {0, 1, 2, 3, 4, 5, 0x7f, '\x80', '\xff', 0x13, 0x0f, 0x0c, 'a'};
                bad[at] = below(2) ? kBytes[below(static_cast<int>(sizeof(kBytes)))] : static_cast<char>(below(256));
                break;
            }
            case 2: {
                std::int32_t old = 0;
                if (at + 4 <= bad.size())
                    std::memcpy(&old, bad.data() + at, 4);
                // Wrapping, as the bytes of a size word would.
                const auto near = [old](std::uint32_t step) {
                    return static_cast<std::int32_t>(static_cast<std::uint32_t>(old) + step);
                };
                const std::int32_t values[] = {near(1), near(0xffffffff), 0, -1, 1, 4, 5, 0x7fffffff,
                                               static_cast<std::int32_t>(0x80000000), near(8)};
                const std::int32_t value = values[below(static_cast<int>(sizeof(values) / sizeof(values[0])))];
                const std::string word = le(value);
                bad.replace(at, std::min<std::size_t>(4, bad.size() - at), word, 0, std::min<std::size_t>(4, bad.size() - at));
                break;
            }
            default:
                bad.append(static_cast<std::size_t>(below(10)), static_cast<char>(below(256)));
        }
        return bad;
    }

private:
    int below(int bound) {
        return static_cast<int>(_random() % static_cast<std::uint32_t>(bound));
    }
    std::string text(int maxLength) {
        std::string out;
        for (int i = below(maxLength + 1); i > 0; --i)
            out += static_cast<char>(1 + below(255));
        return out;
    }
    // Names of every length up to past the 8-byte word the walk looks at.
    std::string name() {
        return text(below(3) == 0 ? 20 : 9);
    }
    std::string string() {
        const std::string content = text(below(3) == 0 ? 40 : 9);
        return le(static_cast<std::int32_t>(content.size() + 1)) + content + '\0';
    }
    std::string element(int depth, const std::string& name) {
        static const char kTypes[] = {NumberDouble, String, Object, Array, BinData, Undefined, ObjectId, Bool,
                                      Date, Null, RegEx, DBRef, Code, Symbol, CodeWScope, NumberInt,
                                      Timestamp, NumberLong, MinKey, MaxKey};
        return elementOfType(kTypes[below(static_cast<int>(sizeof(kTypes)))], depth, name);
    }
    std::string elementOfType(char type, int depth, const std::string& name) {
        std::string value;
        switch (type) {
            case Object:
            case Array:
                value = depth < 4 ? document(depth + 1) : rawDocument("");
                break;
            case CodeWScope: {
                const std::string code = string();
                const std::string scope = depth < 4 ? document(depth + 1) : rawDocument("");
                value = le(static_cast<std::int32_t>(4 + code.size() + scope.size())) + code + scope;
                break;
            }
            case BinData: {
                const std::string bytes = text(20);
                value = le(static_cast<std::int32_t>(bytes.size())) + static_cast<char>(below(256)) + bytes;
                break;
            }
            case String:
            case Code:
            case Symbol:
                value = string();
                break;
            case DBRef:
                value = string() + fixed(12);
                break;
            case RegEx:
                value = text(6) + '\0' + text(3) + '\0';
                break;
            case Bool:
                value = fixed(1);  // any byte: the walk does not read a bool's value
                break;
            case NumberInt:
                value = fixed(4);
                break;
            case ObjectId:
                value = fixed(12);
                break;
            case NumberDouble:
            case Date:
            case Timestamp:
            case NumberLong:
                value = fixed(8);
                break;
            default:
                break;
        }
        return rawElement(type, name, value);
    }
    std::string fixed(int size) {
        std::string out;
        for (int i = 0; i < size; ++i)
            out += static_cast<char>(below(256));
        return out;
    }

    std::mt19937 _random;
};

std::string hexOf(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        out += kDigits[static_cast<unsigned char>(c) >> 4];
        out += kDigits[static_cast<unsigned char>(c) & 0xf];
    }
    return out;
}

// The verdicts on bytes held in a buffer of exactly their size, so
// that a read past them is caught by the checking build. Empty when they
// agree and validateBSON gives the reasoned walk's status, else what differs.
std::string disagreement(const std::string& input) {
    const std::unique_ptr<char[]> exact(new char[input.size()]);
    std::memcpy(exact.get(), input.data(), input.size());
    const std::uint64_t size = input.size();
    const bool fast = bson_validate_internal::isValidBSON(exact.get(), size);
    const Status reasoned = bson_validate_internal::validateBSONWithReason(exact.get(), size);
    const Status status = validateBSON(exact.get(), size);
    const bool reference = ReferenceValidator(exact.get(), size).valid();
    const bool document = isValidBSONDocument(exact.get(), static_cast<std::int32_t>(size));
    // A record's road: the size its word claims, where the bytes hold that
    // many.
    std::string byWord;
    if (size >= 4) {
        std::int32_t word;
        std::memcpy(&word, exact.get(), 4);
        if (word >= 0 && static_cast<std::uint64_t>(word) <= size) {
            const bool expected =
                bson_validate_internal::validateBSONWithReason(exact.get(), static_cast<std::uint64_t>(word)).isOK();
            if (isValidBSONDocument(exact.get(), word) != expected)
                byWord = ", the document of its size word " + std::to_string(word) + " differs";
            // The road of a caller that has checked the size word.
            if (word >= kEmptyBSONObjSize && isValidBSONDocumentOfItsSize(exact.get(), word) != expected)
                byWord += ", the document of its checked size word " + std::to_string(word) + " differs";
        }
    }
    if (fast == reasoned.isOK() && reference == reasoned.isOK() && document == reasoned.isOK() && byWord.empty() &&
        status.code() == reasoned.code() && status.reason() == reasoned.reason())
        return "";
    return "fast " + std::to_string(fast) + ", document " + std::to_string(document) + ", reasoned " +
        reasoned.reason() + ", reference " + std::to_string(reference) + ", validateBSON " + status.reason() + byWord;
}

// The smallest cut of a disagreeing input that still disagrees: a row ready
// for the Reasons table.
std::string shortestDisagreeing(const std::string& input) {
    for (std::size_t size = 0; size < input.size(); ++size) {
        if (!disagreement(input.substr(0, size)).empty())
            return input.substr(0, size);
    }
    return input;
}

TEST(ValidateBSONTest, BothWalksAndAPlainReadingAgreeOnGeneratedDocuments) {
    const int rounds = std::getenv("TELVO_LONG_DIFFERENTIAL") ? 200000 : 1500;
    DocumentGenerator generator(20261218);
    int accepted = 0;
    int refused = 0;
    for (int round = 0; round < rounds; ++round) {
        const std::string doc = round % 8 == 0   ? generator.deepDocument(20 + round % 50)
                                : round % 2 == 1 ? generator.flatDocument()
                                                 : generator.document();
        std::vector<std::string> inputs{doc, generator.corrupt(doc), generator.corrupt(doc),
                                        generator.corrupt(generator.corrupt(doc))};
        if (round % 50 == 0 || round % 50 == 1) {
            for (std::size_t size = 0; size < doc.size(); ++size)
                inputs.push_back(doc.substr(0, size));
        }
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            const std::string problem = disagreement(inputs[i]);
            ASSERT_EQ("", problem) << "round " << round << " input " << i << ": "
                                   << hexOf(shortestDisagreeing(inputs[i]));
            (ReferenceValidator(inputs[i].data(), inputs[i].size()).valid() ? accepted : refused)++;
        }
        ASSERT_TRUE(ReferenceValidator(doc.data(), doc.size()).valid()) << hexOf(doc);
    }
    // The corruptions reach both verdicts.
    EXPECT_GT(refused, rounds);
    EXPECT_GT(accepted, rounds);
}

// Every type byte, with values of every short length, alone (its name near
// the buffer's end) and before a long tail (its name away from it): the walks
// agree on each.
TEST(ValidateBSONTest, BothWalksAgreeOnEveryTypeByte) {
    const std::string tail =
        rawElement(NumberInt, "after", le(7)) + rawElement(String, "tail", le(9) + "12345678" + '\0');
    int accepted = 0;
    int refused = 0;
    for (int typeByte = 0; typeByte < 256; ++typeByte) {
        // Up to past the largest fixed size; all zeros, or a length word
        // that covers the rest (a well-formed string).
        for (int valueLength = 0; valueLength <= 13; ++valueLength) {
            const std::string lengthWordFirst = le(static_cast<std::int32_t>(valueLength - 4)) + std::string(13, '\0');
            for (const std::string& fill : {std::string(13, '\0'), lengthWordFirst}) {
                const std::string element = rawElement(static_cast<char>(typeByte), "a", fill.substr(0, valueLength));
                for (const std::string& doc : {rawDocument(element), rawDocument(element + tail)}) {
                    ASSERT_EQ("", disagreement(doc)) << "type byte " << typeByte << ": " << hexOf(doc);
                    (ReferenceValidator(doc.data(), doc.size()).valid() ? accepted : refused)++;
                }
            }
        }
    }
    EXPECT_GT(accepted, 0);
    EXPECT_GT(refused, 0);
}

TEST(ValidateBSONTest, Reasons) {
    const std::string emptyDoc("\x05\x00\x00\x00\x00", 5);
    const std::string intElement = rawElement(NumberInt, "a", le(1));
    const struct {
        const char* what;
        std::string bytes;
        std::string reason;  // empty: valid
    } cases[] = {
        {"four bytes", std::string(4, '\0'), "bson data has to be at least 5 bytes"},
        {"empty document", emptyDoc, ""},
        {"trailing bytes ignored", emptyDoc + std::string(95, 'x'), ""},
        {"size word 6, end marker fifth", le(6) + std::string(1, '\0'),
         std::string("bson length doesn't match what we found") + kUnknownId},
        {"nested size word cut", le(9) + rawElement(Object, "o", "") + std::string(2, '\0'),
         std::string("bson size is larger than buffer size") + kUnknownId},
        {"int with end marker cut", le(12) + intElement, std::string("invalid bson") + kUnknownId},
        {"int", rawDocument(intElement), ""},
        {"string length 0", rawDocument(rawElement(String, "s", le(0) + '\0')),
         std::string("invalid bson") + kUnknownId},
        {"string length 0, an element after its word",
         rawDocument(rawElement(String, "s", le(0)) + rawElement(NumberInt, "a", le(1))),
         std::string("invalid bson") + kUnknownId},
        {"string length negative", rawDocument(rawElement(String, "s", le(-1) + '\0')),
         std::string("invalid bson") + kUnknownId},
        {"string not terminated", rawDocument(rawElement(String, "s", le(2) + "ab")),
         std::string("not null terminated string") + kUnknownId},
        {"bad type", rawDocument(rawElement('\x13', "a", "")), std::string("invalid bson type") + kUnknownId},
        {"name without end", le(8) + "\x10" "abc", std::string("no end of c-string") + kUnknownId},
        {"bindata negative", rawDocument(rawElement(BinData, "b", le(-1) + '\0')),
         std::string("invalid bson") + kUnknownId},
        {"dbref id cut", le(15) + rawElement(DBRef, "r", le(1) + '\0') + "ab",
         std::string("invalid bson") + kUnknownId},
        {"regex", rawDocument(rawElement(RegEx, "r", std::string("a\0i\0", 4))), ""},
        {"nested size word too small", rawDocument(rawElement(Object, "o", le(4) + '\0')),
         std::string("bson length doesn't match what we found") + kUnknownId},
        {"nested size word negative", rawDocument(rawElement(Object, "o", le(-5) + '\0')),
         std::string("bson length doesn't match what we found") + kUnknownId},
        {"nested size word past the buffer", rawDocument(rawElement(Object, "o", le(1000) + '\0')),
         std::string("bson length doesn't match what we found") + kUnknownId},
        {"code with scope total too small",
         rawDocument(rawElement(CodeWScope, "c", le(13) + le(2) + std::string("f\0", 2) + le(5) + '\0')),
         std::string("bson length for CodeWScope doesn't match what we found") + kUnknownId},
        {"code with scope total one short",
         rawDocument(rawElement(CodeWScope, "c", le(14) + le(2) + std::string("f\0", 2) + le(5) + '\0')),
         std::string("bson length for CodeWScope doesn't match what we found") + kUnknownId},
        {"code with scope total one long",
         rawDocument(rawElement(CodeWScope, "c", le(16) + le(2) + std::string("f\0", 2) + le(5) + '\0')),
         std::string("bson length for CodeWScope doesn't match what we found") + kUnknownId},
        {"code with scope", rawDocument(rawElement(CodeWScope, "c", le(15) + le(2) + std::string("f\0", 2) + le(5) + '\0')),
         ""},
        {"code with scope total past the buffer",
         rawDocument(rawElement(CodeWScope, "c", le(1000) + le(2) + std::string("f\0", 2) + le(5) + '\0')),
         std::string("bson length for CodeWScope doesn't match what we found") + kUnknownId},
        {"name of 16 bytes without end", le(21) + "\x10" + std::string(16, 'n'),
         std::string("no end of c-string") + kUnknownId},
        // Elements of a fixed size or strings, as stored documents mostly
        // hold, then another kind of element, or a fault, away from the
        // buffer's end.
        {"flat elements, then a document",
         rawDocument(intElement + rawElement(String, "s", le(2) + "a" + '\0') +
                     rawElement(Object, "o", rawDocument(intElement)) + intElement),
         ""},
        {"flat elements, then a document too long",
         rawDocument(intElement + intElement + rawElement(Object, "o", le(1000) + '\0') + intElement),
         std::string("bson length doesn't match what we found") + kUnknownId},
        {"flat elements, then a name of 20 bytes",
         rawDocument(intElement + rawElement(NumberInt, std::string(20, 'n'), le(1)) + intElement), ""},
        {"flat elements, then a bad type",
         rawDocument(intElement + rawElement('\x13', "a", "") + std::string(20, '\0')),
         std::string("invalid bson type") + kUnknownId},
        {"flat elements, then an end marker before the size word's end",
         le(4 + 7 * 6 + 1) + intElement + intElement + std::string(1, '\0') + intElement + intElement + intElement +
             intElement,
         std::string("bson length doesn't match what we found") + kUnknownId},
        {"flat elements, a string running past the buffer",
         rawDocument(intElement + rawElement(String, "s", le(1000) + "abc" + '\0') + std::string(16, 'x')),
         std::string("invalid bson") + kUnknownId},
        {"flat elements, a string of length 0",
         rawDocument(intElement + rawElement(String, "s", le(0)) + std::string(16, '\0')),
         std::string("invalid bson") + kUnknownId},
        {"flat elements, a string not terminated",
         rawDocument(intElement + rawElement(String, "s", le(2) + "ab") + std::string(16, 'x')),
         std::string("not null terminated string") + kUnknownId},
        {"names about the window's width",
         rawDocument(rawElement(NumberInt, std::string(15, 'a'), le(1)) + rawElement(NumberInt, std::string(16, 'b'), le(1)) +
                     rawElement(NumberInt, std::string(17, 'c'), le(1)) + rawElement(Null, std::string(15, 'd'), "")),
         ""},
    };
    for (const auto& c : cases) {
        const Status status = validate(c.bytes);
        EXPECT_EQ(c.reason.empty(), bson_validate_internal::isValidBSON(c.bytes.data(), c.bytes.size())) << c.what;
        if (c.reason.empty()) {
            EXPECT_TRUE(status.isOK()) << c.what << ": " << status.reason();
        } else {
            EXPECT_EQ(ErrorCode::InvalidBSON, status.code()) << c.what;
            EXPECT_EQ(c.reason, status.reason()) << c.what;
        }
    }
}

TEST(ValidateBSONTest, ReasonNamesTheTopLevelId) {
    const std::string withId = rawDocument(rawElement(NumberInt, "_id", le(1)) + rawElement('\x13', "x", ""));
    EXPECT_EQ("invalid bson type in object with _id: 1", validate(withId).reason());

    // A failure inside the _id itself, before it is known whole.
    const std::string insideId = rawDocument(rawElement(Object, "_id", rawDocument(rawElement('\x13', "x", ""))));
    EXPECT_EQ(std::string("invalid bson type") + kUnknownId, validate(insideId).reason());

    // Only a top-level _id counts.
    const std::string nested = rawDocument(rawElement(
        Object, "sub", rawDocument(rawElement(NumberInt, "_id", le(1)) + rawElement('\x13', "x", ""))));
    EXPECT_EQ(std::string("invalid bson type") + kUnknownId, validate(nested).reason());

    // A DBRef _id cut short inside its 12-byte id: the bytes after the end
    // are never read, and the id, never validated whole, is not shown.
    const std::string cutRef = le(20) + rawElement(DBRef, "_id", le(2) + std::string("a\0", 2) + "abc");
    const std::unique_ptr<char[]> exact(new char[cutRef.size()]);
    std::memcpy(exact.get(), cutRef.data(), cutRef.size());
    const Status cut = validateBSON(exact.get(), cutRef.size());
    EXPECT_EQ(std::string("invalid bson") + kUnknownId, cut.reason());

    // A whole DBRef _id is named.
    const std::string wholeRef = rawDocument(rawElement(DBRef, "_id", le(2) + std::string("a\0", 2) +
                                                        std::string(12, '\x01')) +
                                             rawElement('\x13', "x", ""));
    EXPECT_EQ(0u, validate(wholeRef).reason().find("invalid bson type in object with _id: DBRef("))
        << validate(wholeRef).reason();

    // A string _id shows in full.
    const std::string stringId = rawDocument(rawElement(String, "_id", le(3) + std::string("ab\0", 3)) +
                                             rawElement(String, "s", le(0) + '\0'));
    EXPECT_EQ("invalid bson in object with _id: \"ab\"", validate(stringId).reason());
}

TEST(ValidateBSONTest, CodeWScope) {
    BSONObjBuilder b;
    b.appendCodeWScope("c", "f()", BSONObj());
    const BSONObj good = b.obj();
    EXPECT_TRUE(validateBSON(good.bytes(), good.objsize()).isOK());

    // The outer length one more than its contents.
    std::string bad(good.bytes(), good.objsize());
    const std::size_t totalOffset = 4 + 1 + 2;
    bad[totalOffset] = static_cast<char>(bad[totalOffset] + 1);
    bad[0] = static_cast<char>(bad[0] + 1);
    bad.insert(bad.size() - 1, 1, '\0');
    EXPECT_EQ(std::string("bson length for CodeWScope doesn't match what we found") + kUnknownId,
              validate(bad).reason());
}

// Each kind whose value starts with a length or size word, after names of
// every length to past the 16 bytes the deciding walk looks at for a name's
// end, and followed by tails that put it at every distance from the buffer's
// end: sound, with that word damaged, and with bytes after the document. The
// walks agree on each.
TEST(ValidateBSONTest, BothWalksAgreeOnLengthWordsAtEveryDistanceFromTheEnd) {
    const std::string scope = rawDocument(rawElement(NumberInt, "v", le(1)));
    const std::string code = le(3) + std::string("f(\0", 3);
    const std::pair<char, std::string> values[] = {
        {String, le(3) + std::string("ab\0", 3)},
        {DBRef, le(2) + std::string("n\0", 2) + std::string(12, 'o')},
        {BinData, le(2) + std::string("\0xy", 3)},
        {Object, scope},
        {Array, rawDocument(rawElement(Bool, "0", "\1"))},
        {CodeWScope, le(static_cast<std::int32_t>(4 + code.size() + scope.size())) + code + scope},
    };
    int accepted = 0;
    int refused = 0;
    for (int nameLength = 0; nameLength <= 20; ++nameLength) {
        const std::string name(static_cast<std::size_t>(nameLength), 'n');
        for (const auto& [type, value] : values) {
            const std::string element = rawElement(type, name, value);
            // Tails of 0 to 21 bytes: empty-named nulls, and a bool for the
            // odd sizes.
            for (int tailSize = 0; tailSize <= 21; ++tailSize) {
                std::string tail = tailSize % 2 ? rawElement(Bool, "", "\1") : "";
                while (static_cast<int>(tail.size()) < tailSize)
                    tail += rawElement(Null, "", "");
                const std::string doc = rawDocument(element + tail);
                std::vector<std::string> inputs{doc, doc + rawElement(Null, "x", "")};
                const std::size_t wordAt = 4 + 1 + name.size() + 1;
                // Reaching to the buffer's end, and to just before it.
                for (const std::int32_t word : {static_cast<std::int32_t>(doc.size() - wordAt),
                                                static_cast<std::int32_t>(doc.size() - wordAt - 1)}) {
                    std::string bad = doc;
                    bad.replace(wordAt, 4, le(word));
                    inputs.push_back(bad);
                }
                for (const std::string& input : inputs) {
                    ASSERT_EQ("", disagreement(input)) << "name length " << nameLength << ": " << hexOf(input);
                    (ReferenceValidator(input.data(), input.size()).valid() ? accepted : refused)++;
                }
            }
        }
    }
    EXPECT_GT(accepted, 21 * 6 * 22);
    EXPECT_GT(refused, 21 * 6 * 22);
}

// A number, other types (one whose byte has its top bit set) and bytes that
// are no type, below and above 0x80, with a short name and one past the 16
// bytes looked at for a name's end, after each fixed-size value and as a
// document's or a sub-document's first element: whole, cut at every length
// and with bytes after the document. The walks agree on each.
TEST(ValidateBSONTest, BothWalksAgreeOnTheElementAfterAFixedSizeValue) {
    const auto valueOf = [](char type) -> std::string {
        switch (type) {
            case Bool:
                return "\1";
            case NumberInt:
                return le(5);
            case NumberDouble:
            case NumberLong:
            case Date:
            case Timestamp:
                return std::string(8, '\x3f');
            case ObjectId:
                return std::string(12, 'o');
            case String:
                return le(3) + std::string("ab\0", 3);
            default:
                return "";
        }
    };
    const char kFirsts[] = {MinKey, MaxKey, Null, Undefined, Bool, NumberInt,
                            NumberDouble, NumberLong, Date, Timestamp, ObjectId};
    const char kNexts[] = {NumberInt, NumberDouble, NumberLong, String, MinKey, 0x14, '\x80'};
    int accepted = 0;
    int refused = 0;
    for (const char next : kNexts) {
        for (const std::string& name : {std::string("b"), std::string(17, 'b')}) {
            const std::string element = rawElement(next, name, valueOf(next)) + rawElement(Null, "z", "");
            std::vector<std::string> docs{rawDocument(element),
                                          rawDocument(rawElement(Object, "d", rawDocument(element)))};
            for (const char first : kFirsts)
                docs.push_back(rawDocument(rawElement(first, "a", valueOf(first)) + element));
            for (const std::string& doc : docs) {
                std::vector<std::string> inputs{doc, doc + rawElement(Null, "x", "")};
                for (std::size_t size = 0; size < doc.size(); ++size)
                    inputs.push_back(doc.substr(0, size));
                for (const std::string& input : inputs) {
                    ASSERT_EQ("", disagreement(input)) << hexOf(input);
                    (ReferenceValidator(input.data(), input.size()).valid() ? accepted : refused)++;
                }
            }
        }
    }
    EXPECT_GT(accepted, 4 * 2 * 13);
    EXPECT_GT(refused, 5 * 2 * 13 * 20);
}

// Each input and its cuts from the offset cutsFrom on, the reference's verdicts
// on them tallied into *accepted and *refused: the first one the walks
// disagree on, with what differs, or empty when they agree on all.
std::string firstDisagreement(std::vector<std::string> inputs, const std::string& cutInput, std::size_t cutsFrom,
                              int* accepted, int* refused) {
    for (std::size_t size = cutsFrom; size < cutInput.size(); ++size)
        inputs.push_back(cutInput.substr(0, size));
    for (const std::string& input : inputs) {
        const std::string problem = disagreement(input);
        if (!problem.empty())
            return problem + " on " + hexOf(input);
        (ReferenceValidator(input.data(), input.size()).valid() ? *accepted : *refused)++;
    }
    return "";
}

// Nesting on either side of the depth the deciding walk keeps on its frame
// before it walks again on a stack that grows: sound, with the innermost
// document's size word or an element of it damaged, and cut short; the
// walks agree on each.
TEST(ValidateBSONTest, BothWalksAgreeAroundTheDepthKeptWithoutAllocating) {
    const std::string inner = rawElement(NumberInt, "i", le(7)) + rawElement(String, "s", le(2) + std::string("x\0", 2));
    int accepted = 0;
    int refused = 0;
    for (int depth = 28; depth <= 36; ++depth) {
        for (const char containerType : {Object, Array}) {
            const std::string doc = nestedDocument(depth, containerType, "a", inner, rawElement(Bool, "b", "\1"));
            const std::size_t innermost = doc.size() - static_cast<std::size_t>(depth) - inner.size() - 5;
            std::string sizeWord = doc;
            sizeWord[innermost] = static_cast<char>(sizeWord[innermost] + 1);
            std::string typeByte = doc;
            typeByte[innermost + 4] = '\x14';
            std::string stringEnd = doc;
            stringEnd[innermost + 4 + 7 + 8] = 'y';
            ASSERT_EQ("", firstDisagreement({doc, sizeWord, typeByte, stringEnd, doc.substr(0, doc.size() - 1)}, doc,
                                            depth == 32 ? innermost : doc.size(), &accepted, &refused))
                << "depth " << depth;
        }
    }
    EXPECT_EQ(18, accepted);
    EXPECT_GT(refused, 18 * 4);
}

// A CodeWScope as the innermost element, on either side of the same depth:
// its two levels (the code-and-scope and its scope document) fill the fixed
// stack at either of them. Sound, and with each of its size words, its
// code's end, its scope's first type byte or its scope's end damaged, and cut
// short; the walks agree on each.
TEST(ValidateBSONTest, BothWalksAgreeOnACodeWScopeAroundTheDepthKeptWithoutAllocating) {
    const std::string code = le(std::int32_t{2}) + std::string("f\0", 2);
    const std::string scope = rawDocument(rawElement(NumberInt, "i", le(7)));
    const std::string element =
        rawElement(CodeWScope, "c", le(static_cast<std::int32_t>(4 + code.size() + scope.size())) + code + scope);
    // Offsets within the element's value.
    constexpr std::size_t kValue = 3;
    const std::size_t scopeAt = kValue + 4 + code.size();
    const struct Damage {
        std::size_t offset;
        char byte;
    } kDamages[] = {
        {kValue, 0x7f},                         // the code-and-scope's size word
        {kValue, 0x04},                         // that size word, below the least it may claim
        {kValue + 4, 0x03},                     // the code's length
        {kValue + 4 + code.size() - 1, 'g'},    // the code's end
        {scopeAt, 0x0d},                        // the scope's size word
        {scopeAt, 0x04},                        // that size word, below an empty document's
        {scopeAt + 4, 0x14},                    // the scope's first type byte
        {scopeAt + scope.size() - 1, 0x01},     // the scope's end
    };
    int accepted = 0;
    int refused = 0;
    for (int depth = 28; depth <= 36; ++depth) {
        const std::string doc = nestedDocument(depth, Object, "a", element);
        const std::size_t at = doc.find(element);
        ASSERT_NE(std::string::npos, at);
        std::vector<std::string> inputs{doc};
        for (const Damage& damage : kDamages) {
            std::string damaged = doc;
            damaged[at + damage.offset] = damage.byte;
            inputs.push_back(damaged);
        }
        ASSERT_EQ("", firstDisagreement(inputs, doc, at, &accepted, &refused)) << "depth " << depth;
    }
    EXPECT_EQ(9, accepted);
    EXPECT_GT(refused, 9 * 8);
}

TEST(ValidateBSONTest, DeepNestingCostsNoCallStack) {
    const int depth = 1000000;
    std::string doc = deeplyNested(depth);
    EXPECT_TRUE(validate(doc).isOK());
    doc[static_cast<std::size_t>(depth) * 7] = 6;  // the innermost document's size word
    EXPECT_EQ(std::string("bson length doesn't match what we found") + kUnknownId, validate(doc).reason());
}

TEST(ValidateBSONTest, AnIdTooDeepForTheFullTextIsStillReported) {
    const std::string deepId = deeplyNested(150);
    const std::string doc = rawDocument(rawElement(Object, "_id", deepId) + rawElement('\x13', "x", ""));
    const Status status = validate(doc);
    EXPECT_EQ(0u, status.reason().find("invalid bson type in object with _id: { a: { a: "));
    EXPECT_NE(std::string::npos, status.reason().find("..."));
}

}  // namespace
}  // namespace telvo
