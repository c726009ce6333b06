// Fuzz target: untrusted bytes as one aggregation stage specification,
// {$group: ...}, {$skip: ...} or {$sort: ...} (any other first field is
// ignored). The bytes are validated first; a valid document either builds
// the stage or is refused with a user assertion (or the BSON type check
// 13111 of a bad "$doingMerge" or "$mergePresorted", or the internal check
// of a false one), never with a crash.
// A built stage must optimize (or refuse a constant expression that fails),
// report its dependencies and serialize, and
// run over a few fixed documents, where expression errors are user
// assertions; every document a group emits has distinct field names. The
// merging forms ("$doingMerge", "$mergePresorted") expect the partial
// results of shards as their input, and may refuse other input with any
// database exception.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "fuzz_support.h"
#include "telvo/bson/bson_validate.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/bson/json.h"
#include "telvo/db/pipeline/document_source_bson_array.h"
#include "telvo/db/pipeline/document_source_group.h"
#include "telvo/db/pipeline/document_source_skip.h"
#include "telvo/db/pipeline/document_source_sort.h"
#include "telvo/foundation/assert_util.h"

namespace {

class FuzzInterruptStatus final : public telvo::InterruptStatus {
public:
    void checkForInterrupt() override {}
    std::string checkForInterruptNoAssert() override {
        return "";
    }
};

const telvo::BSONObj& sampleDocuments() {
    static const telvo::BSONObj* const documents = new telvo::BSONObj(telvo::fromjson(
        "{'0': {}, '1': {_id: 1, a: 1, b: 'x', c: null}, '2': {_id: 2, a: [1, {b: 4}], b: {c: [{d: 5}, 6]}},"
        " '3': {_id: 3, a: {b: {c: 'abc'}}, x: 2.5}, '4': {_id: 4, a: 1.0, b: 'y'}}"));
    return *documents;
}

telvo::DocumentSourceHandle createStage(const telvo::BSONElement& spec, const telvo::ExpressionContextHandle& context) {
    using namespace telvo;
    const StringData name = spec.fieldNameSlice();
    if (name == "$group")
        return DocumentSourceGroup::createFromBson(spec, context);
    if (name == "$skip")
        return DocumentSourceSkip::createFromBson(spec, context);
    if (name == "$sort")
        return DocumentSourceSort::createFromBson(spec, context);
    return nullptr;
}

}  // namespace

// The expression operators register through start-up initializers.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    telvo::fuzz::runStartupInitializers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace telvo;
    // An exact-size heap copy, so that any read past the input is caught.
    const std::unique_ptr<char[]> bytes(new char[size ? size : 1]);
    if (size)
        std::memcpy(bytes.get(), data, size);
    if (!validateBSON(bytes.get(), size).isOK())
        return 0;
    const BSONObj specification(bytes.get());
    if (specification.isEmpty())
        return 0;

    const BSONElement spec = specification.firstElement();
    const bool isGroup = spec.fieldNameSlice() == "$group";
    const bool mergingForm = spec.type() == Object &&
        (spec.embeddedObject().hasFieldNamed("$doingMerge") || spec.embeddedObject().hasFieldNamed("$mergePresorted"));

    FuzzInterruptStatus interrupts;
    ExpressionContextHandle context(new ExpressionContext(interrupts, NamespaceString("fuzz.stages")));
    DocumentSourceHandle stage;
    try {
        stage = createStage(spec, context);
    } catch (const UserException&) {
        return 0;
    } catch (const DBException& e) {
        if (!mergingForm)
            throw;
        return 0;
    }
    if (!stage)
        return 0;

    try {
        // Constant parts of expressions are folded here, and may fail as
        // they would for every document.
        stage->optimize();
    } catch (const UserException&) {
        return 0;
    }
    DependencyTracker deps;
    (void)stage->getDependencies(&deps);
    std::vector<Value> serialized;
    stage->serializeToArray(serialized, false);
    stage->serializeToArray(serialized, true);
    for (const Value& entry : serialized)
        (void)entry.getDocument().toBson();

    boost::intrusive_ptr<DocumentSourceBsonArray> input = DocumentSourceBsonArray::create(sampleDocuments(), context);
    stage->setSource(input.get());
    try {
        while (std::optional<Document> next = stage->getNext()) {
            const BSONObj out = next->toBson();
            if (!isGroup)
                continue;
            std::set<std::string> names;
            for (BSONObjIterator fields(out); fields.hasMore();) {
                if (!names.insert(fields.next().fieldName()).second)
                    std::abort();
            }
        }
    } catch (const UserException&) {
    } catch (const DBException&) {
        if (!mergingForm)
            throw;
    }
    return 0;
}
