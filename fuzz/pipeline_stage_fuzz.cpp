// Fuzz target: untrusted bytes as one stage of a client's aggregation
// pipeline: {$project: ...}, {$redact: ...}, {$unwind: ...}, {$group: ...},
// {$skip: ...} or {$sort: ...}. The bytes are
// validated first; a valid document either makes a stage or is refused with
// a user error, never with a crash. A stage runs over a few fixed documents,
// as parsed and again after its optimize: evaluation (or the constant
// folding of optimize) may refuse with a user error, but two runs that both
// complete must give the same documents. An internal assertion is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "telvo/bson/bson_validate.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/operation/interrupt_status.h"
#include "telvo/db/pipeline/document_source_bson_array.h"
#include "telvo/db/pipeline/document_source_group.h"
#include "telvo/db/pipeline/document_source_project.h"
#include "telvo/db/pipeline/document_source_redact.h"
#include "telvo/db/pipeline/document_source_skip.h"
#include "telvo/db/pipeline/document_source_sort.h"
#include "telvo/db/pipeline/document_source_unwind.h"
#include "telvo/foundation/assert_util.h"

namespace {

class NeverInterrupted final : public telvo::InterruptStatus {
public:
    void checkForInterrupt() override {}
    std::string checkForInterruptNoAssert() override {
        return "";
    }
};

const telvo::BSONObj& sampleDocumentArray() {
    static const telvo::BSONObj* const documents = new telvo::BSONObj(telvo::fromjson(
        "{'0': {}, '1': {_id: 1, a: 1, b: 'x', c: null}, '2': {a: [1, [2, 3], {b: 4}], b: {c: [{d: 5}, 6]}}, "
        "'3': {_id: {x: 1}, a: {b: {c: 'abc'}}, '0': [[]], x: 2.5, level: 2}}"));
    return *documents;
}

using StageFactory = telvo::DocumentSourceHandle (*)(const telvo::BSONElement&,
                                                     const telvo::ExpressionContextHandle&);

StageFactory factoryFor(telvo::StringData name) {
    if (name == "$project")
        return telvo::DocumentSourceProject::createFromBson;
    if (name == "$redact")
        return telvo::DocumentSourceRedact::createFromBson;
    if (name == "$unwind")
        return telvo::DocumentSourceUnwind::createFromBson;
    if (name == "$group")
        return telvo::DocumentSourceGroup::createFromBson;
    if (name == "$skip")
        return telvo::DocumentSourceSkip::createFromBson;
    if (name == "$sort")
        return telvo::DocumentSourceSort::createFromBson;
    return nullptr;
}

struct StageRun {
    bool completed = false;
    std::string output;  // the documents, one text per line
};

// The stage's output over the sample documents; not completed when a user
// error refused the stage document or ended the run.
StageRun runStage(StageFactory factory, const telvo::BSONElement& spec, bool optimized) {
    using namespace telvo;
    NeverInterrupted interrupts;
    ExpressionContextHandle context(new ExpressionContext(interrupts, NamespaceString("fuzz.stage")));
    StageRun run;
    try {
        DocumentSourceHandle stage = factory(spec, context);
        if (optimized)
            stage->optimize();
        // Through the array form, as the pipeline serializes: a stage may
        // stand for several documents there ($sort with its limit).
        std::vector<Value> serialized;
        stage->serializeToArray(serialized, false);
        stage->serializeToArray(serialized, true);
        DependencyTracker deps;
        (void)stage->getDependencies(&deps);
        boost::intrusive_ptr<DocumentSourceBsonArray> input =
            DocumentSourceBsonArray::create(sampleDocumentArray(), context);
        stage->setSource(input.get());
        while (std::optional<Document> next = stage->getNext())
            run.output += next->toString() + "\n";
        run.completed = true;
    } catch (const UserException&) {
    } catch (const MsgAssertionException&) {
    }
    return run;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    telvo::fuzz::runStartupInitializers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace telvo;
    const std::unique_ptr<char[]> bytes = telvo::fuzz::validDocument(data, size);
    if (!bytes)
        return 0;
    const BSONObj stageSpec(bytes.get());
    if (stageSpec.isEmpty())
        return 0;
    const BSONElement spec = stageSpec.firstElement();
    const StageFactory factory = factoryFor(spec.fieldNameSlice());
    if (!factory)
        return 0;
    const StageRun plain = runStage(factory, spec, false);
    const StageRun optimized = runStage(factory, spec, true);
    if (plain.completed && optimized.completed && plain.output != optimized.output)
        std::abort();
    return 0;
}
