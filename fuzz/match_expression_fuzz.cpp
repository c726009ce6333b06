// Fuzz target: untrusted bytes as a query document. The bytes are validated
// first (a document validateBSON refuses is not a query); a valid one either
// parses into a match expression or is refused, never with a crash or a
// stack overflow. A refusal is a Status, or the user assertion that the
// legacy near form raises for a bad "$minDistance" or "$maxDistance"
// (16893 to 16896), which the request path answers as it does a Status; an
// internal assertion is a finding. A parsed tree must print, clone into an
// equivalent copy that answers every sample document as it does, and match
// the query document itself and a few fixed documents without failing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "telvo/bson/bson_validate.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/bson/json.h"
#include "telvo/db/matcher/expression_parser.h"
#include "telvo/foundation/assert_util.h"

namespace {

const std::vector<telvo::BSONObj>& sampleDocuments() {
    static const std::vector<telvo::BSONObj>* const documents = new std::vector<telvo::BSONObj>{
        telvo::fromjson("{}"),
        telvo::fromjson("{a: 1, b: 'x', c: null}"),
        telvo::fromjson("{a: [1, [2, 3], {b: 4}], b: {c: [{d: 5}, 6]}}"),
        telvo::fromjson("{a: {b: {c: 'abc'}}, '0': [[]], x: 2.5}"),
    };
    return *documents;
}

}  // namespace

// The parsers of the geo operators and of $text are installed by start-up
// initializers, as in the program.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    telvo::fuzz::runStartupInitializers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace telvo;
    const std::unique_ptr<char[]> bytes = telvo::fuzz::validDocument(data, size);
    if (!bytes)
        return 0;

    const BSONObj query(bytes.get());
    StatusWithMatchExpression parsed(ErrorCode::BadValue, "not parsed");
    try {
        parsed = MatchExpressionParser::parse(query);
    } catch (const UserException&) {
        return 0;
    }
    if (!parsed.isOK()) {
        (void)parsed.getStatus().toString();
        return 0;
    }
    const std::unique_ptr<MatchExpression>& expression = parsed.getValue();
    (void)expression->toString();
    const std::unique_ptr<MatchExpression> copy = expression->shallowClone();
    if (copy->toString() != expression->toString())
        std::abort();
    MatchDetails details;
    details.requestElemMatchKey();
    (void)expression->matchesBSON(query, &details);
    for (const BSONObj& document : sampleDocuments()) {
        if (expression->matchesBSON(document) != copy->matchesBSON(document))
            std::abort();
        BSONObjIterator fields(document);
        while (fields.hasMore())
            (void)expression->matchesSingleElement(fields.next());
    }
    return 0;
}
