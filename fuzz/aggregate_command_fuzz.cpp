// Fuzz target: untrusted bytes as a client's aggregate command document. The
// bytes are validated first; a valid document is parsed into a pipeline or
// refused (an errmsg or a user error), never with a crash. A parsed pipeline
// is explained, serialized, asked for its dependencies and split for shards;
// one whose stages need no database is run over a few fixed documents. An
// internal assertion is a finding.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "telvo/bson/bson_validate.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/bson/json.h"
#include "telvo/db/operation/interrupt_status.h"
#include "telvo/db/pipeline/document_source_bson_array.h"
#include "telvo/db/pipeline/pipeline.h"
#include "telvo/foundation/assert_util.h"

namespace {

class NeverInterruptedCommand final : public telvo::InterruptStatus {
public:
    void checkForInterrupt() override {}
    std::string checkForInterruptNoAssert() override {
        return "";
    }
};

const telvo::BSONObj& sampleCommandInput() {
    static const telvo::BSONObj* const documents = new telvo::BSONObj(telvo::fromjson(
        "{'0': {}, '1': {_id: 1, a: 1, b: 'x', c: null, k: 2}, '2': {_id: 2, a: [1, [2, 3], {b: 4}], k: 2}, "
        "'3': {_id: {x: 1}, a: {b: {c: 'abc'}}, x: 2.5, k: 'y'}}"));
    return *documents;
}

// Whether every stage can run over documents it is handed: stages that read
// the database or other servers are only parsed.
bool runsWithoutDatabase(const telvo::Pipeline& pipeline) {
    for (const telvo::DocumentSourceHandle& stage : pipeline.sources) {
        const std::string name = stage->getSourceName();
        if (name == "$out" || name == "$geoNear" || name == "$mergeCursors")
            return false;
    }
    return true;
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
    const BSONObj command(bytes.get());
    NeverInterruptedCommand interrupts;
    ExpressionContextHandle context(new ExpressionContext(interrupts, NamespaceString("fuzz.c")));
    try {
        std::string errmsg;
        const PipelineHandle pipeline = Pipeline::parseCommand(errmsg, command, context);
        if (!pipeline)
            return 0;
        (void)pipeline->explainStages();
        (void)pipeline->serialize();
        (void)pipeline->collectDependencies(pipeline->leadingMatchQuery());
        (void)pipeline->canRunOnRouter();
        if (runsWithoutDatabase(*pipeline) && !pipeline->isExplain()) {
            pipeline->prependStage(DocumentSourceBsonArray::create(sampleCommandInput(), context));
            pipeline->stitch();
            while (pipeline->lastStage()->getNext()) {
            }
        } else {
            (void)pipeline->splitForShards();
        }
    } catch (const UserException&) {
    } catch (const MsgAssertionException&) {
    }
    return 0;
}
