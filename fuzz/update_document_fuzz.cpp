// Fuzz target: untrusted bytes as an update document followed by the
// document it is applied to. Each of the two is validated first (bytes that
// do not make two valid documents are no update); the update is parsed with
// multi off and on, and applied to the document loaded in place, with the
// oplog entry built. An update is either refused with a Status or gives a
// valid document and a valid oplog entry; when the document stayed in place,
// patching a copy of the original bytes with the recorded damage gives a
// valid document, the written-out one byte for byte unless the original has
// an array whose members are not named by their positions (the written-out
// form renames them; the patch keeps them). An increment the driver makes
// without the mutable document patches the same bytes as the mutable
// document's in-place road. An internal assertion is an exception
// that abandons the update; a crash, an over-read or undefined behaviour is
// a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "telvo/bson/bson_validate.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/bson/field_ref_set.h"
#include "telvo/bson/mutable/document.h"
#include "telvo/db/ops/modifier_table.h"
#include "telvo/db/ops/update_driver.h"
#include "telvo/foundation/assert_util.h"

namespace {

using namespace telvo;

void expectValid(const BSONObj& obj) {
    if (!validateBSON(obj.bytes(), static_cast<std::size_t>(obj.objsize())).isOK())
        std::abort();
}

// Whether every array in obj names its members by their positions, "0" on.
// Written-out arrays always do; damage patches values and keeps the names
// the stored bytes have.
bool arraysNamedByPosition(const BSONObj& obj, bool isArray) {
    std::size_t position = 0;
    for (BSONObjIterator it(obj); it.hasMore(); ++position) {
        const BSONElement elem = it.next();
        if (isArray && elem.fieldNameSlice() != StringData(std::to_string(position)))
            return false;
        if ((elem.type() == Object || elem.type() == Array) &&
            !arraysNamedByPosition(elem.embeddedObject(), elem.type() == Array))
            return false;
    }
    return true;
}

// The original bytes patched with damages copied from source, whose size is
// sourceSize; a copy out of either range aborts.
std::string patchedBytes(const BSONObj& original, const DamageVector& damages, const char* source,
                         std::size_t sourceSize) {
    std::string patched(original.bytes(), static_cast<std::size_t>(original.objsize()));
    for (const DamageRecord& damage : damages) {
        if (damage.targetOffset > patched.size() ||
            damage.size > patched.size() - damage.targetOffset ||
            damage.sourceOffset > sourceSize || damage.size > sourceSize - damage.sourceOffset)
            std::abort();
        std::memcpy(&patched[damage.targetOffset], source + damage.sourceOffset, damage.size);
    }
    return patched;
}

// The original bytes patched with the document's damage must be a valid
// document, equal to result byte for byte when the original's arrays are
// named by position. The patch of an increment made without the mutable
// document (fastPatch, when there is one) must be the same.
void checkDamages(MutableDocument& doc, const BSONObj& original, const BSONObj& result,
                  const std::string* fastPatch) {
    DamageVector damages;
    const char* source = nullptr;
    std::size_t sourceSize = 0;
    if (!doc.takeDamages(&damages, &source, &sourceSize)) {
        if (fastPatch)
            std::abort();
        return;
    }
    const std::string patched = patchedBytes(original, damages, source, sourceSize);
    if (fastPatch && *fastPatch != patched)
        std::abort();
    if (damages.empty())
        return;
    if (!validateBSON(patched.data(), patched.size()).isOK())
        std::abort();
    if (arraysNamedByPosition(original, false) &&
        patched != std::string(result.bytes(), static_cast<std::size_t>(result.objsize())))
        std::abort();
}

void runUpdate(const BSONObj& update, const BSONObj& target, bool multi) {
    UpdateDriver::Options options;
    options.multi = multi;
    options.logOp = true;
    UpdateDriver driver(options);
    Status status = driver.parse(update);
    if (!status.isOK()) {
        (void)status.toString();
        return;
    }
    // An increment made without the mutable document is one the mutable
    // document makes in place, to the same bytes.
    DamageVector fastDamages;
    const char* fastSource = nullptr;
    std::string fastPatch;
    const bool incremented = driver.incrementInPlace(target, &fastDamages, &fastSource);
    if (incremented)
        fastPatch = patchedBytes(target, fastDamages, fastSource, sizeof(long long));
    MutableDocument doc(target, MutableDocument::kInPlaceOn);
    BSONObj logEntry;
    FieldRefSet updatedFields;
    status = driver.update(driver.needMatchDetails() ? "0" : "", &doc, &logEntry, &updatedFields);
    if (!status.isOK()) {
        if (incremented)
            std::abort();
        (void)status.toString();
        return;
    }
    const BSONObj result = doc.getObject();
    expectValid(result);
    expectValid(logEntry);
    if (incremented && (driver.modsAffectIndices() || !doc.isInPlaceOn()))
        std::abort();
    if (doc.isInPlaceOn())
        checkDamages(doc, target, result, incremented ? &fastPatch : nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool tableBuilt = modifiertable::buildModifierTable(nullptr).isOK();
    if (!tableBuilt)
        std::abort();

    // The update document's size word tells where the target document starts.
    if (size < 4)
        return 0;
    std::int32_t updateSize;
    std::memcpy(&updateSize, data, sizeof(updateSize));
    if (updateSize < 0 || static_cast<std::size_t>(updateSize) > size)
        return 0;
    const std::unique_ptr<char[]> updateBytes = telvo::fuzz::validDocument(data, updateSize);
    const std::unique_ptr<char[]> targetBytes =
        telvo::fuzz::validDocument(data + updateSize, size - static_cast<std::size_t>(updateSize));
    if (!updateBytes || !targetBytes)
        return 0;

    const BSONObj update(updateBytes.get());
    const BSONObj target(targetBytes.get());
    for (bool multi : {false, true}) {
        try {
            runUpdate(update, target, multi);
        } catch (const DBException&) {
        }
    }
    return 0;
}
