// The aggregation's geo-near stage over the geoNear command of this server:
// the stage's documents are the collection's nearest ones, as a direct
// computation over the same generated points finds them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <set>

#include "telvo/bson/json.h"
#include "telvo/db/commands/write_commands_test_support.h"
#include "telvo/db/matcher/expression_geo.h"
#include "telvo/db/matcher/parse_hooks_test_support.h"
#include "telvo/db/operation/interrupt_status.h"
#include "telvo/db/pipeline/document_source_geo_near.h"

namespace telvo {
namespace geo_near_stage_test {

// The local database as the in-process client with the session's rights.
class DirectLocalDatabase final : public DocumentSourceNeedsTelvod::TelvodInterface {
public:
    // The pointer stays owned by this object, so it is good only while the object lives.
    DBClientBase* directClient() override {
        return &_client;
    }
    bool isSharded(const NamespaceString&) override {
        return false;
    }
    bool isCapped(const NamespaceString&) override {
        return false;
    }

private:
    DBDirectClient _client{DirectPrivilege::kSession};
};

// Lets a stage run to its end: neither check ever reports an interruption.
class NoInterrupt final : public InterruptStatus {
public:
    void checkForInterrupt() override {}
    std::string checkForInterruptNoAssert() override {
        return "";
    }
};

class GeoNearStageTest : public unittest::WriteCommandTest {
protected:
    // Installed with the fixture, so the geo operators can be parsed before a test body starts;
    // the command needs them because it rewrites its request with $near.
    const ScopedParseHooks _geoOperators{parseGeoOperator, nullptr, nullptr};

    // The stage's output for the options, as (id, distance) pairs.
    std::vector<std::pair<int, double>> nearest(const std::string& optionsJson) {
        // The options become {$geoNear: <options>}, whose first element is what the stage is
        // created from.
        const BSONObj spec = fromjson(("{$geoNear: " + optionsJson + "}").c_str());
        ExpressionContextHandle context(new ExpressionContext(_interrupts, NamespaceString("test.c")));
        DocumentSourceHandle stage = DocumentSourceGeoNear::createFromBson(spec.firstElement(), context);
        // Has to happen before the first getNext(), since this interface is the stage's way to the
        // database.
        dynamic_cast<DocumentSourceGeoNear*>(stage.get())->injectTelvodInterface(
            std::make_shared<DirectLocalDatabase>());
        std::vector<std::pair<int, double>> out;
        // The distance is read from the nested path d.dist, so the options must name 'd.dist' as
        // distanceField.
        while (std::optional<Document> next = stage->getNext())
            out.emplace_back(next->getField("_id").getInt(), next->getNestedField(FieldPath("d.dist")).getDouble());
        return out;
    }

    NoInterrupt _interrupts;
};

struct Place {
    int id;
    int x;
    int y;
    int kind;
    double distance() const {
        // Measured from [0, 0], the point the tests search near. The cast makes the products
        // double arithmetic.
        return std::sqrt(static_cast<double>(x) * x + static_cast<double>(y) * y);
    }
};

TEST_F(GeoNearStageTest, AgreesWithDirectComputationOverGeneratedPoints) {
    run("{insert: 'system.indexes', documents: [{ns: 'test.c', key: {loc: '2d'}, name: 'geo'}]}");
    // A fixed seed makes a failing run repeatable with the same standard library.
    std::mt19937 random(20261216);
    auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    std::vector<Place> places;
    std::set<int> squaredDistances;  // distinct distances: the order is fixed
    while (places.size() < 60) {
        const Place place{static_cast<int>(places.size()), pick(-40, 40), pick(-40, 40), pick(0, 2)};
        // A candidate as far away as an earlier one is dropped: after (3, 4), the point (5, 0)
        // also has 25 and would leave the order open. The id comes from the vector's size, so a
        // dropped candidate leaves no gap and ids run from 0 to 59.
        if (!squaredDistances.insert(place.x * place.x + place.y * place.y).second)
            continue;
        places.push_back(place);
        BSONObjBuilder insert;
        insert.append("insert", "c");
        BSONArrayBuilder documents(insert.subarrayStart("documents"));
        documents.append(fromjson(("{_id: " + std::to_string(place.id) + ", loc: [" + std::to_string(place.x) +
                                   ", " + std::to_string(place.y) + "], kind: " + std::to_string(place.kind) + "}")
                                      .c_str()));
        documents.done();
        // Fatal, because a point missing from the collection would make the later comparisons
        // meaningless.
        ASSERT_EQ(1.0, run(insert.obj()).getField("ok").numberDouble());
    }
    std::sort(places.begin(), places.end(),
              [](const Place& a, const Place& b) { return a.distance() < b.distance(); });

    int rounds = 20;
    // The environment variable sets another number of rounds without a rebuild.
    if (const char* env = std::getenv("TELVO_GEO_NEAR_STAGE_ROUNDS"))
        rounds = std::atoi(env);
    for (int round = 0; round < rounds; ++round) {
        // Limits go up to 70 over 60 points, so some rounds may ask for more than there is. A kind
        // of -1 stands for no query, which leaves every point eligible.
        const int limit = pick(1, 70);
        const int kind = pick(-1, 2);
        std::string options = "{near: [0, 0], distanceField: 'd.dist', limit: " + std::to_string(limit);
        if (kind >= 0)
            options += ", query: {kind: " + std::to_string(kind) + "}";
        options += "}";
        std::vector<std::pair<int, double>> expected;
        for (const Place& place : places) {
            // The places are already sorted by distance, so taking matches until the limit is
            // reached gives the nearest ones in order: limit 2 and kind 1 keep the first two
            // places of kind 1.
            if ((kind < 0 || place.kind == kind) && static_cast<int>(expected.size()) < limit)
                expected.emplace_back(place.id, place.distance());
        }
        const std::vector<std::pair<int, double>> actual = nearest(options);
        // Fatal, as the loop below indexes both vectors up to the expected size.
        ASSERT_EQ(expected.size(), actual.size()) << options;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(expected[i].first, actual[i].first) << options << " at " << i;
            // Ids must agree exactly, but the distances come from two separate computations, so a
            // small rounding difference is allowed.
            EXPECT_NEAR(expected[i].second, actual[i].second, 1e-9) << options << " at " << i;
        }
    }
}

TEST_F(GeoNearStageTest, TheCommandsRefusalIsTheStagesError) {
    // The insert creates the collection without a geo index. Without it the command would stop
    // earlier, with "can't find ns".
    run("{insert: 'c', documents: [{_id: 1, loc: [0, 3]}]}");
    try {
        nearest("{near: [0, 0], distanceField: 'd.dist'}");
        // Reached only if the stage did not throw, which would otherwise let the test pass without
        // checking anything.
        ADD_FAILURE() << "no error";
    } catch (const DBException& e) {
        EXPECT_EQ(16604, e.getCode());
        // Searched for as a part of the message, so the stage may put its own words around the
        // command's text.
        EXPECT_NE(std::string::npos, std::string(e.what()).find("no geo indices for geoNear")) << e.what();
    }
}

}  // namespace geo_near_stage_test
}  // namespace telvo
