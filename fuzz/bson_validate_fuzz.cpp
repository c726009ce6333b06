// Fuzz target: untrusted bytes as one BSON document. validateBSON must
// never read outside the input, and its walks must give one verdict; a
// document it accepts must render as debug text and as JSON (a format may
// refuse a type with its assertion), and must compare equal to itself and to
// an owned copy.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "telvo/bson/bson_validate.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/foundation/assert_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace telvo;
    // An exact-size heap copy, so that any read past the input is caught.
    const std::unique_ptr<char[]> bytes(new char[size ? size : 1]);
    if (size)
        std::memcpy(bytes.get(), data, size);
    const Status status = validateBSON(bytes.get(), size);
    (void)status.reason();
    // The walk that decides and the walk that gives reasons agree.
    const Status reasoned = bson_validate_internal::validateBSONWithReason(bytes.get(), size);
    if (bson_validate_internal::isValidBSON(bytes.get(), size) != reasoned.isOK() ||
        status.reason() != reasoned.reason())
        std::abort();
    // So does the verdict of a record's document, given the input's size or
    // the size its word claims where the input holds that many bytes.
    if (size <= 0x7fffffff && isValidBSONDocument(bytes.get(), static_cast<std::int32_t>(size)) != reasoned.isOK())
        std::abort();
    if (size >= 4) {
        std::int32_t word;
        std::memcpy(&word, bytes.get(), 4);
        if (word >= 0 && static_cast<std::size_t>(word) <= size) {
            const bool expected =
                bson_validate_internal::validateBSONWithReason(bytes.get(), static_cast<std::uint64_t>(word)).isOK();
            if (isValidBSONDocument(bytes.get(), word) != expected)
                std::abort();
            // The road of a caller that has checked the size word.
            if (word >= kEmptyBSONObjSize && isValidBSONDocumentOfItsSize(bytes.get(), word) != expected)
                std::abort();
        }
    }
    if (!status.isOK())
        return 0;

    const BSONObj obj(bytes.get());
    (void)obj.toString();
    (void)obj.toString(false, true);
    for (JsonFormat format : {Extended, ShellConstructors, ShellMixed}) {
        try {
            (void)obj.jsonString(format);
            (void)obj.jsonString(format, 1);
        } catch (const DBException&) {
        }
    }
    if (obj.woCompare(obj) != 0)
        std::abort();
    const BSONObj copy = obj.copy();
    if (obj.woCompare(copy) != 0 || copy.woCompare(obj) != 0 || !obj.binaryEqual(copy))
        std::abort();
    return 0;
}
