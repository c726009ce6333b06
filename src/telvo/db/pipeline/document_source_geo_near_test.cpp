/*
 * Checks the $geoNear stage without a server or a geo index: the stage sends its command to a fake
 * client that hands back queued replies and keeps what it was sent. The fixture parses a stage
 * from JSON options and injects the fake database, so a test that pulls documents queues its reply
 * first and then compares the output with expected JSON. Tests that stop at parsing, building the
 * command or serializing queue no reply. Tables of cases drive those three.
 */
#include "telvo/db/pipeline/document_source_geo_near.h"

#include "telvo/client/dbclient_test_support.h"
#include "telvo/db/pipeline/document_source_limit.h"
#include "telvo/db/pipeline/document_source_sort.h"
#include "telvo/db/pipeline/document_source_test_support.h"

namespace telvo {
namespace document_source_geo_near_test {

// The local database as a client that answers commands with canned replies
// and records what it was sent.
class CannedLocalDatabase final : public DocumentSourceNeedsTelvod::TelvodInterface {
public:
    // Hands out the address of a member, so the pointer is good only as long as this object lives;
    // the fixture's shared pointer keeps it alive for the whole test.
    DBClientBase* directClient() override {
        return &client;
    }
    bool isSharded(const NamespaceString&) override {
        return false;
    }
    bool isCapped(const NamespaceString&) override {
        return false;
    }
    client_test::FakeDBClient client;
};

class DocumentSourceGeoNearTest : public DocumentSourceTestBase {
protected:
    // Parses the options through createFromBson, as a real request would, and injects the database
    // afterwards. A refused stage document therefore throws before the database is touched.
    boost::intrusive_ptr<DocumentSourceGeoNear> geoNear(const std::string& optionsJson) {
        DocumentSourceHandle stage =
            DocumentSourceGeoNear::createFromBson(spec("{$geoNear: " + optionsJson + "}"), context);
        boost::intrusive_ptr<DocumentSourceGeoNear> geo = dynamic_cast<DocumentSourceGeoNear*>(stage.get());
        geo->injectTelvodInterface(local);
        return geo;
    }
    static std::string json(const BSONObj& object) {
        return object.jsonString();
    }
    // Sends expected text through the same parser and printer as the actual object, so spacing and
    // quoting in a test's literal cannot cause a mismatch.
    static std::string json(const char* text) {
        return fromjson(text).jsonString();
    }

    // googletest builds a new fixture for each test, so queued replies and recorded requests never
    // carry over from one test to the next.
    std::shared_ptr<CannedLocalDatabase> local = std::make_shared<CannedLocalDatabase>();
};

TEST_F(DocumentSourceGeoNearTest, StageDocuments) {
    // An error code of 0 marks a stage document that must be accepted. Codes 15998 and 16410 come
    // from the field path rules: an empty step, as in 'a..b' or '', and a leading '$'. The last
    // row shows that options of a wrong type are skipped, not refused.
    const StageSpecCase cases[] = {
        {"{$geoNear: {near: [0, 0], distanceField: 'd'}}", 0},
        {"{$geoNear: {near: {type: 'Point', coordinates: [0, 0]}, distanceField: 'a.b', includeLocs: 'l'}}", 0},
        {"{$geoNear: 5}", 10065},
        {"{$geoNear: {distanceField: 'd'}}", 16605},
        {"{$geoNear: {near: 5, distanceField: 'd'}}", 16605},
        {"{$geoNear: {near: [0, 0]}}", 16606},
        {"{$geoNear: {near: [0, 0], distanceField: 1}}", 16606},
        {"{$geoNear: {near: [0, 0], distanceField: 'a..b'}}", 15998},
        {"{$geoNear: {near: [0, 0], distanceField: '$d'}}", 16410},
        {"{$geoNear: {near: [0, 0], distanceField: 'd', includeLocs: 1}}", 16607},
        {"{$geoNear: {near: [0, 0], distanceField: 'd', includeLocs: ''}}", 15998},
        {"{$geoNear: {near: [0, 0], distanceField: 'd', limit: 'x', num: null, maxDistance: 'y'}}", 0},
    };
    for (const StageSpecCase& c : cases)
        EXPECT_EQ(c.errorCode, errorCodeOf([&] { DocumentSourceGeoNear::createFromBson(spec(c.spec), context); }))
            << c.spec;
    EXPECT_EQ("$geoNear requires a 'near' option as an Array", messageOf([&] { geoNear("{distanceField: 'd'}"); }));
}

// A pair of stage options and the expected output. The Serializes test reuses it, and there the
// second member holds the serialized stage, not a command.
struct CommandCase {
    const char* options;
    const char* command;
};

TEST_F(DocumentSourceGeoNearTest, BuildsTheCommandFromItsOptions) {
    // The second row covers the conversions: num 3.9 wins over limit 7 and is cut to 3, spherical
    // 1 becomes true, the includeLocs path shrinks to true, and the unknown option is dropped. The
    // last two rows show that a maxDistance of 0 or -1 is left out of the command, and that a
    // query which is not a document becomes {}.
    const CommandCase cases[] = {
        {"{near: [1, 2], distanceField: 'd'}",
         "{geoNear: 'coll', near: [1, 2], num: NumberLong(100), query: {}, spherical: false, distanceMultiplier: 1.0, "
         "uniqueDocs: false}"},
        {"{near: {type: 'Point', coordinates: [1, 2]}, distanceField: 'd', limit: 7, num: 3.9, maxDistance: 5, "
         "query: {a: 1}, spherical: 1, distanceMultiplier: 2, includeLocs: 'l', uniqueDocs: true, extra: 1}",
         "{geoNear: 'coll', near: {type: 'Point', coordinates: [1, 2]}, num: NumberLong(3), maxDistance: 5.0, "
         "query: {a: 1}, spherical: true, distanceMultiplier: 2.0, includeLocs: true, uniqueDocs: true}"},
        {"{near: [0, 0], distanceField: 'd', limit: NumberLong(8), maxDistance: 0, query: 5}",
         "{geoNear: 'coll', near: [0, 0], num: NumberLong(8), query: {}, spherical: false, distanceMultiplier: 1.0, "
         "uniqueDocs: false}"},
        {"{near: [0, 0], distanceField: 'd', maxDistance: -1}",
         "{geoNear: 'coll', near: [0, 0], num: NumberLong(100), query: {}, spherical: false, distanceMultiplier: 1.0, "
         "uniqueDocs: false}"},
    };
    for (const CommandCase& c : cases) {
        const BSONObj command = geoNear(c.options)->buildGeoNearCommand();
        EXPECT_EQ(json(c.command), json(command)) << c.options;
        // The form of the point must survive: a near given as an array goes out as an array, and
        // one given as a document as a document.
        EXPECT_EQ(fromjson(c.command).getField("near").type(), command.getField("near").type()) << c.options;
    }
}

TEST_F(DocumentSourceGeoNearTest, TurnsTheReplyIntoDocumentsOnce) {
    // The reply has to be queued before the first getNext, because that call runs the command.
    local->client.queueCommandReply(
        "{results: [{dis: 0.5, obj: {_id: 1, a: 3}, loc: [1, 1]}, {dis: 2, obj: {_id: 2, a: {b: 1}, z: 1}, loc: [2, "
        "2]}], stats: {}, ok: 1}");
    auto stage = geoNear("{near: [0, 0], distanceField: 'a.b', includeLocs: 'where.pt', query: {x: 1}}");
    const std::vector<BSONObj> out = drain(*stage);
    ASSERT_EQ(2u, out.size());
    // The distance path a.b runs through a field the document already has. In the first result the
    // number 3 in a gives way to {b: 0.5}; in the second, b inside the existing a changes from 1
    // to 2 while z stays.
    EXPECT_EQ(json("{_id: 1, a: {b: 0.5}, where: {pt: [1, 1]}}"), json(out[0]));
    EXPECT_EQ(json("{_id: 2, a: {b: 2}, z: 1, where: {pt: [2, 2]}}"), json(out[1]));
    EXPECT_FALSE(stage->getNext());
    // Three or more getNext calls, one of them past the end, must have sent a single command.
    ASSERT_EQ(1u, local->client.sent.size());
    EXPECT_EQ("test.$cmd", local->client.request(0).ns);
    EXPECT_EQ(json(stage->buildGeoNearCommand()), json(local->client.command(0)));
}

TEST_F(DocumentSourceGeoNearTest, AFailedCommandIsAnError) {
    local->client.queueCommandReply("{errmsg: 'no geo index', ok: 0}");
    auto stage = geoNear("{near: [0, 0], distanceField: 'd'}");
    EXPECT_EQ("geoNear command failed: { errmsg: \"no geo index\", ok: 0 }", messageOf([&] { stage->getNext(); }));
    // A reply can report success and still fail the stage: this one has ok: 1 but no results
    // array. It needs a new stage, since the first one has used up the first reply.
    local->client.queueCommandReply("{ok: 1}");
    EXPECT_EQ(16604, errorCodeOf([&] { geoNear("{near: [0, 0], distanceField: 'd'}")->getNext(); }));
}

TEST_F(DocumentSourceGeoNearTest, StandsFirstAndAbsorbsALimit) {
    auto stage = geoNear("{near: [0, 0], distanceField: 'd', limit: 3}");
    EXPECT_TRUE(stage->isValidInitialSource());
    DocumentListSource before(context, {});
    EXPECT_EQ(16602, errorCodeOf([&] { stage->setSource(&before); }));
    EXPECT_EQ("$geoNear is only allowed as the first pipeline stage", messageOf([&] { stage->setSource(&before); }));

    // The smaller limit wins whichever side it is on: 3 against 5 stays 3, while the default of
    // 100 against 5 drops to 5. The stage must also report that it absorbed the limit.
    EXPECT_TRUE(stage->coalesce(DocumentSourceLimit::create(context, 5)));
    EXPECT_EQ(3, stage->getLimit());
    auto unlimited = geoNear("{near: [0, 0], distanceField: 'd'}");
    EXPECT_TRUE(unlimited->coalesce(DocumentSourceLimit::create(context, 5)));
    EXPECT_EQ(5, unlimited->getLimit());
    // The absorbed limit has to reach the command as num, or the search would still ask for 100
    // results.
    EXPECT_EQ(5, unlimited->buildGeoNearCommand().getField("num").numberLong());
    // A stage that is not a limit must be refused, so that it stays in the pipeline.
    EXPECT_FALSE(unlimited->coalesce(new DocumentListSource(context, {})));
}

TEST_F(DocumentSourceGeoNearTest, SplitsIntoItselfAndASortByDistance) {
    auto stage = geoNear("{near: [0, 0], distanceField: 'a.d', limit: 4}");
    EXPECT_EQ(stage.get(), stage->getShardPart().get());
    // Each shard returns up to 4 documents of its own, so the merging side has to sort by distance
    // again and cut to the same 4.
    DocumentSourceHandle merge = stage->getMergePart();
    auto* sort = dynamic_cast<DocumentSourceSort*>(merge.get());
    ASSERT_TRUE(sort);
    EXPECT_EQ(4, sort->getLimit());
    EXPECT_EQ(Document(fromjson("{'a.d': 1}")).toString(), sort->sortKeyDocument(false).toString());
}

TEST_F(DocumentSourceGeoNearTest, Serializes) {
    const CommandCase cases[] = {
        {"{near: [1, 2], distanceField: 'd'}",
         "{$geoNear: {near: [1, 2], distanceField: 'd', limit: NumberLong(100), query: {}, spherical: false, "
         "distanceMultiplier: 1.0, uniqueDocs: false}}"},
        {"{near: {x: 1, y: 2}, distanceField: 'a.b', num: 2, maxDistance: 0.5, query: {q: 1}, spherical: true, "
         "distanceMultiplier: 3, includeLocs: 'l.m', uniqueDocs: 1}",
         "{$geoNear: {near: {x: 1, y: 2}, distanceField: 'a.b', limit: NumberLong(2), maxDistance: 0.5, query: {q: "
         "1}, spherical: true, distanceMultiplier: 3.0, includeLocs: 'l.m', uniqueDocs: true}}"},
    };
    for (const CommandCase& c : cases) {
        auto stage = geoNear(c.options);
        // The explain form must equal the plain one. In both, num comes back under the name limit,
        // and the default values are written out.
        for (bool explain : {false, true}) {
            const BSONObj form = stage->serialize(explain).getDocument().toBson();
            EXPECT_EQ(json(c.command), json(form)) << c.options;
            EXPECT_EQ(fromjson(c.command).firstElement().embeddedObject().getField("near").type(),
                      form.firstElement().embeddedObject().getField("near").type());
            // The form parses back into a stage with the same form.
            EXPECT_EQ(json(form), json(DocumentSourceGeoNear::createFromBson(form.firstElement(), context)
                                           ->serialize(explain)
                                           .getDocument()
                                           .toBson()));
        }
    }
    EXPECT_STREQ("$geoNear", geoNear("{near: [0, 0], distanceField: 'd'}")->getSourceName());
}

}  // namespace document_source_geo_near_test
}  // namespace telvo
