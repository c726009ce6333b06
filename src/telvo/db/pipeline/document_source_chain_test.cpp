// Stages chained over a BSON-array source, with and without coalescing, give
// the documents a direct computation over the same generated input gives.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <random>
#include <sstream>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/pipeline/document_source_bson_array.h"
#include "telvo/db/pipeline/document_source_limit.h"
#include "telvo/db/pipeline/document_source_match.h"
#include "telvo/db/pipeline/document_source_test_support.h"

namespace telvo {
namespace document_source_chain_test {

// One generated input document: {_id, a: int, b: int, string or array of ints}.
struct GeneratedRow {
    int id;
    int a;
    int bKind;  // 0 int, 1 string, 2 array
    // Holds one number for kinds 0 and 1 (kind 1 is written to BSON as "s" and the number) and
    // zero to two numbers for kind 2, so b[0] may be read only when bKind is not 2.
    std::vector<int> b;
};

// One stage of a generated request: a match with its own direct predicate, or a limit.
struct GeneratedStage {
    std::string specJson;
    std::function<bool(const GeneratedRow&)> predicate;  // empty for a limit
    // Read only when predicate is empty.
    long long limit = 0;
};

// Draws rows and stages from one seeded engine, so the same calls in the same order repeat the
// same input. Adding, removing or reordering a pick changes what is drawn after it.
class ChainGenerator {
public:
    explicit ChainGenerator(unsigned seed) : _random(seed) {}

    std::vector<GeneratedRow> rows() {
        std::vector<GeneratedRow> out;
        const int count = pick(0, 12);
        for (int id = 0; id < count; ++id) {
            GeneratedRow row{id, pick(0, 5), pick(0, 2), {}};
            // An array may come out empty, a row that {b: k} must not match.
            const int elements = row.bKind == 2 ? pick(0, 2) : 1;
            for (int i = 0; i < elements; ++i)
                row.b.push_back(pick(0, 5));
            out.push_back(row);
        }
        return out;
    }

    GeneratedStage stage(bool limitOnly) {
        GeneratedStage stage;
        if (limitOnly || pick(0, 2) == 0) {
            // rows() gives at most 12 rows, so limits of 12 to 14 cut nothing off, while small
            // ones end the stream early.
            stage.limit = pick(1, 14);
            stage.specJson = "{$limit: " + std::to_string(stage.limit) + "}";
            return stage;
        }
        // k shares the range 0 to 5 with the row values, so equalities do find rows. The ends are
        // covered too: a > 5 selects no row and a <= 5 selects every row.
        const int k = pick(0, 5);
        const std::string ks = std::to_string(k);
        switch (pick(0, 3)) {
            case 0:
                stage.specJson = "{$match: {a: " + ks + "}}";
                stage.predicate = [k](const GeneratedRow& row) { return row.a == k; };
                break;
            case 1:
                stage.specJson = "{$match: {a: {$gt: " + ks + "}}}";
                stage.predicate = [k](const GeneratedRow& row) { return row.a > k; };
                break;
            case 2:
                stage.specJson = "{$match: {$or: [{a: {$lte: " + ks + "}}, {b: 's" + ks + "'}]}}";
                stage.predicate = [k](const GeneratedRow& row) {
                    // The kind is tested before b[0] is read, since an array row may have no
                    // element. With k = 3, the row {a: 5, b: "s3"} fails the first branch and
                    // passes by the second.
                    return row.a <= k || (row.bKind == 1 && row.b[0] == k);
                };
                break;
            default:
                // An equality with a number matches a number or an array holding it.
                stage.specJson = "{$match: {b: " + ks + "}}";
                stage.predicate = [k](const GeneratedRow& row) {
                    // The row keeps "s3" as the number 3, so without this test the predicate for
                    // {b: 3} would accept a string.
                    if (row.bKind == 1)
                        return false;
                    return std::find(row.b.begin(), row.b.end(), k) != row.b.end();
                };
                break;
        }
        return stage;
    }

private:
    int pick(int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(_random);
    }
    std::mt19937 _random;
};

// Writes the rows as the BSON that the stages read. The predicates judge the GeneratedRow instead,
// so both forms must change together or the two computations no longer describe the same input.
BSONObj rowsAsArray(const std::vector<GeneratedRow>& rows) {
    BSONArrayBuilder array;
    for (const GeneratedRow& row : rows) {
        BSONObjBuilder document;
        document.append("_id", row.id);
        document.append("a", row.a);
        if (row.bKind == 0) {
            document.append("b", row.b[0]);
        } else if (row.bKind == 1) {
            document.append("b", "s" + std::to_string(row.b[0]));
        } else {
            BSONArrayBuilder values;
            for (int value : row.b)
                values.append(value);
            document.appendArray("b", values.arr());
        }
        array.append(document.obj());
    }
    return array.arr();
}

// The _ids the request selects, computed directly.
std::vector<int> directIds(const std::vector<GeneratedRow>& rows, const std::vector<GeneratedStage>& stages) {
    std::vector<GeneratedRow> current = rows;
    for (const GeneratedStage& stage : stages) {
        std::vector<GeneratedRow> next;
        for (const GeneratedRow& row : current) {
            // For a limit, next.size() is the number of rows this stage has already let through.
            // With limit 2 and four rows the sizes seen are 0, 1, 2 and 2, so the first two rows
            // pass.
            if (stage.predicate ? stage.predicate(row) : static_cast<long long>(next.size()) < stage.limit)
                next.push_back(row);
        }
        current = std::move(next);
    }
    std::vector<int> ids;
    for (const GeneratedRow& row : current)
        ids.push_back(row.id);
    return ids;
}

class DocumentSourceChainTest : public DocumentSourceTestBase {
protected:
    DocumentSourceHandle create(const std::string& specJson) {
        BSONElement element = spec(specJson);
        if (element.fieldNameSlice() == "$limit")
            return DocumentSourceLimit::createFromBson(element, context);
        return DocumentSourceMatch::createFromBson(element, context);
    }

    // The _ids the chain yields; with coalesce, each stage is first offered
    // to the last kept one, as the pipeline's optimizer does.
    std::vector<int> chainIds(const BSONObj& array, const std::vector<GeneratedStage>& stages, bool coalesce) {
        // The handles in chain own the stages; the links made below are plain pointers, so chain
        // has to outlive the drain.
        std::vector<DocumentSourceHandle> chain{DocumentSourceBsonArray::create(array, context)};
        for (const GeneratedStage& stage : stages) {
            DocumentSourceHandle next = create(stage.specJson);
            // The size test keeps the array source from being offered a stage. An absorbed stage
            // is not pushed, so the same kept stage is offered the following one as well and may
            // take in several in a row.
            if (coalesce && chain.size() > 1 && chain.back()->coalesce(next))
                continue;
            chain.push_back(next);
        }
        // Linking waits until coalescing is over, because a stage accepts its source only once and
        // a dropped stage must not become anyone's source.
        for (std::size_t i = 1; i < chain.size(); ++i)
            chain[i]->setSource(chain[i - 1].get());
        std::vector<int> ids;
        for (const BSONObj& document : drain(*chain.back()))
            ids.push_back(document.getField("_id").numberInt());
        return ids;
    }
};

TEST_F(DocumentSourceChainTest, ChainsAgreeWithDirectComputation) {
    int rounds = 400;
    // The variable replaces the number of rounds; text that atoi reads as 0 runs none.
    if (const char* env = std::getenv("TELVO_PIPELINE_CHAIN_ROUNDS"))
        rounds = std::atoi(env);
    // The fixed seed makes a failing round come back on the next run. The rounds share one
    // generator, so a higher count repeats the earlier rounds first and then adds new ones.
    ChainGenerator generator(20261216);
    for (int round = 0; round < rounds; ++round) {
        const std::vector<GeneratedRow> rows = generator.rows();
        std::vector<GeneratedStage> stages;
        // Rounds 0, 1, 2 and 3 get 1, 2, 3 and 4 stages, and round 4 starts again with 1.
        const int stageCount = 1 + round % 4;
        for (int i = 0; i < stageCount; ++i)
            stages.push_back(generator.stage(false));
        const BSONObj array = rowsAsArray(rows);
        const std::vector<int> expected = directIds(rows, stages);
        std::ostringstream request;
        request << "input " << array.toString(true, true) << " stages";
        for (const GeneratedStage& stage : stages)
            request << " " << stage.specJson;
        // Each call builds its own stages, as a drained chain yields nothing more. The plain chain
        // is checked first, so a failure only in the second comparison points to coalescing.
        ASSERT_EQ(expected, chainIds(array, stages, false)) << request.str();
        ASSERT_EQ(expected, chainIds(array, stages, true)) << "coalesced: " << request.str();
    }
}

}  // namespace document_source_chain_test
}  // namespace telvo
