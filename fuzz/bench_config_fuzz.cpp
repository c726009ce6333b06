// Fuzz target: untrusted bytes as a benchmark configuration and as a
// template document. Bytes that are not one valid document, or that nest
// deeper than a script's value can (500 levels), are no input.
// The configuration is read into settings (a refusal is an exception of the
// database family); the document is searched for template markers and
// expanded, and an expansion that succeeds gives a valid document. A crash,
// an over-read or undefined behaviour is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "telvo/bson/bson_validate.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/scripting/bench_run_settings.h"
#include "telvo/scripting/bench_run_worker.h"
#include "telvo/scripting/template_evaluator.h"

namespace {

using namespace telvo;

// Script values reach the benchmark runner through the conversion from
// script objects, which nests documents at most this deep.
constexpr int kBenchScriptNestingLimit = 500;

bool nestsWithinScriptLimit(const BSONObj& obj) {
    std::vector<std::pair<BSONObj, int>> pending{{obj, 1}};
    while (!pending.empty()) {
        const auto [current, depth] = pending.back();
        pending.pop_back();
        if (depth > kBenchScriptNestingLimit)
            return false;
        for (BSONObjIterator it(current); it.hasMore();) {
            const BSONElement element = it.next();
            if (element.isABSONObj())
                pending.emplace_back(element.embeddedObject(), depth + 1);
        }
    }
    return true;
}

void expectValidBenchDocument(const BSONObj& obj) {
    if (!validateBSON(obj.bytes(), static_cast<std::size_t>(obj.objsize())).isOK())
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::unique_ptr<char[]> bytes = telvo::fuzz::validDocument(data, size);
    if (!bytes)
        return 0;
    const BSONObj doc(bytes.get());
    if (!nestsWithinScriptLimit(doc))
        return 0;
    try {
        BenchRunSettings::create(doc);
    } catch (const DBException&) {
    }
    try {
        BsonTemplateEvaluator evaluator;
        BSONObjBuilder out;
        containsTemplateMarker(doc);
        if (evaluator.evaluate(doc, out) == BsonTemplateEvaluator::StatusSuccess)
            expectValidBenchDocument(out.obj());
    } catch (const DBException&) {
    }
    return 0;
}
