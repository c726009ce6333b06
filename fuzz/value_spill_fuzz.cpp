// Fuzz target: untrusted bytes as a spill record of the aggregation values,
// a value then a document, as the external sorter reads them back. Reading
// must never pass the input; a cut or damaged record ends with
// BufReader::eof or a database exception. A value read back must compare
// equal to itself, render as text and BSON, and survive a second round trip
// through the spill form unchanged in the total order.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/pipeline/document.h"
#include "telvo/db/pipeline/value.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/util/buf_reader.h"

namespace {

void checkSpilledValue(const telvo::Value& value) {
    using namespace telvo;
    if (Value::compare(value, value) != 0)
        std::abort();
    (void)Value::Hash()(value);
    try {
        (void)value.toString();
        (void)value.coerceToString();
    } catch (const DBException&) {
    }
    BSONObjBuilder builder;
    value.addToBsonObj(builder, "v");
    (void)builder.obj();
    BufBuilder again;
    value.serializeForSorter(again);
    BufReader reader(again.buf(), static_cast<std::size_t>(again.length()));
    const Value back = Value::deserializeForSorter(reader, {});
    if (Value::compare(back, value) != 0 || !reader.atEof())
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace telvo;
    // An exact-size heap copy, so that any read past the input is caught.
    const std::unique_ptr<char[]> bytes(new char[size ? size : 1]);
    if (size)
        std::memcpy(bytes.get(), data, size);
    BufReader reader(bytes.get(), size);
    try {
        checkSpilledValue(Value::deserializeForSorter(reader, {}));
        checkSpilledValue(Value(Document::deserializeForSorter(reader, {})));
    } catch (const BufReader::eof&) {
    } catch (const DBException&) {
    }
    return 0;
}
