/*
 * Tests createIndexes by its replies, by the indexes found afterwards and by the command entries
 * that reach a recording write listener. The requests cover new and existing collections,
 * duplicates, malformed input and replicated commands. The last test goes beyond the command and
 * sends one forbidden index name down four ways of creating an index, then checks that the catalog
 * is unchanged, also after the databases were closed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telvo/db/catalog/write_listener_test_support.h"
#include "telvo/db/commands/command_child_test_support.h"
#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/commands/write_commands_test_support.h"
#include "telvo/db/commands/stopped_index_builds_test_support.h"
#include "telvo/unittest/bson_doc.h"
#include "telvo/unittest/exception_code.h"

namespace telvo {
namespace {

class CreateIndexesTest : public unittest::CommandTest {
protected:
    // A member, so it listens from before the test body until the fixture is destroyed and also
    // records what a test does as preparation.
    unittest::ScopedWriteListener<unittest::RecordingWriteListener> replication;

    int commandEntries() const {
        int n = 0;
        // Each comparison adds 1 or 0. Other writes are recorded in the same list, so operation
        // and namespace both have to match.
        for (const auto& entry : replication->entries)
            n += entry.op == "c" && entry.ns == "test.$cmd";
        return n;
    }
};

TEST_F(CreateIndexesTest, ANewCollectionIsCreatedWithItsIndexAndTheCommandIsLoggedOnce) {
    const BSONObj cmd = fromjson("{createIndexes: 'c', indexes: [{key: {a: 1}, name: 'a_1'}]}");
    const BSONObj reply = run(cmd);
    // The 1 before is the _id index that came with the new collection; a_1 makes it 2.
    EXPECT_EQ(reply.toString(),
              "{ createdCollectionAutomatically: true, numIndexesBefore: 1, numIndexesAfter: 2, ok: 1.0 }");
    int logged = 0;
    for (const auto& entry : replication->entries) {
        if (entry.op == "c" && entry.ns == "test.$cmd") {
            ++logged;
            // Binary equality shows that the request is logged unchanged, without the "ns" the
            // command adds to its own copy of the spec.
            EXPECT_TRUE(entry.obj.binaryEqual(cmd)) << entry.obj;
        }
    }
    EXPECT_EQ(logged, 1);

    // The second run ends under the read lock, so the number of logged commands stays at 1.
    EXPECT_EQ(run(cmd).toString(),
              "{ numIndexesBefore: 2, note: \"all indexes already exist\", noChangesMade: true, ok: 1.0 }");
    EXPECT_EQ(commandEntries(), 1);
}

TEST_F(CreateIndexesTest, OnlyTheMissingIndexIsBuiltAndADuplicateIsNotedOnce) {
    run("{createIndexes: 'c', indexes: [{key: {a: 1}, name: 'a_1'}]}");
    // a_1 is dropped during the read-locked look, which writes no note; only b_1 is built and the
    // count goes from 2 to 3.
    EXPECT_EQ(run("{createIndexes: 'c', indexes: [{key: {a: 1}, name: 'a_1'}, {key: {b: 1}, name: 'b_1'}]}")
                  .toString(),
              "{ createdCollectionAutomatically: false, numIndexesBefore: 2, numIndexesAfter: 3, ok: 1.0 }");
    // Here there is no collection to look at first, so both specs reach the build. The second x_1
    // is then found to exist, which gives the note between the two counts.
    EXPECT_EQ(run("{createIndexes: 'd', indexes: [{key: {x: 1}, name: 'x_1'}, {key: {x: 1}, name: 'x_1'}]}")
                  .toString(),
              "{ createdCollectionAutomatically: true, numIndexesBefore: 1, note: \"index already exists\", "
              "numIndexesAfter: 2, ok: 1.0 }");
}

TEST_F(CreateIndexesTest, MalformedRequestsChangeNothing) {
    struct Case {
        const char* request;
        const char* errmsg;
        const char* extraField;
    };
    // extraField is the part of the request the reply must echo; null where errmsg is the whole
    // answer. The reader refuses all of these before a lock is taken.
    const std::vector<Case> cases = {
        {"{createIndexes: 'c', indexes: []}", "no indexes to add", nullptr},
        {"{createIndexes: 'c', indexes: {}}", "indexes has to be an array", "cmdObj"},
        {"{createIndexes: 'c', indexes: [1]}", "everything in indexes has to be an Object", "cmdObj"},
        {"{createIndexes: 'c', indexes: [{key: {a: 1}, name: 'a_1', ns: 5}]}", "spec has no ns", "spec"},
        {"{createIndexes: 'c', indexes: [{key: {a: 1}, name: 'a_1', ns: 'test.other'}]}", "namespace mismatch",
         "spec"},
    };
    for (const Case& c : cases) {
        const BSONObj reply = run(c.request);
        EXPECT_EQ(reply.getField("ok").numberDouble(), 0) << c.request;
        EXPECT_EQ(reply.getField("errmsg").str(), c.errmsg) << c.request;
        if (c.extraField) {
            EXPECT_TRUE(reply.hasFieldNamed(c.extraField)) << c.request;
        }
    }
    Client::ReadContext ctx("test.c");
    // The collection did not exist before, so its absence shows that a refused request does not
    // create it.
    EXPECT_EQ(ctx.ctx().db()->getCollection("test.c"), nullptr);
    EXPECT_EQ(commandEntries(), 0);
}

TEST_F(CreateIndexesTest, ASpecTheCatalogRefusesOnAnExistingCollectionBuildsNothing) {
    // The collection has to exist, since only then are the specs validated before the build
    // starts.
    run("{createIndexes: 'c', indexes: [{key: {a: 1}, name: 'a_1'}]}");
    const BSONObj reply = run("{createIndexes: 'c', indexes: [{key: {b: 1}, name: 'b_1'}, {key: {x: 'nosuch'}, "
                              "name: 'x_nosuch'}]}");
    EXPECT_EQ(reply.getField("ok").numberDouble(), 0) << reply;
    EXPECT_EQ(reply.getField("code").numberInt(), ErrorCode::CannotCreateIndex) << reply;
    // b_1 is a good spec and comes first in the list, yet must not be built because the one after
    // it is refused.
    EXPECT_FALSE(unittest::hasFinishedIndex("test.c", "b_1"));
    // The one entry is from the successful command at the start of the test.
    EXPECT_EQ(commandEntries(), 1);
}

TEST_F(CreateIndexesTest, FromReplicationNothingIsLogged) {
    // The last argument marks the command as coming from replication: the index is built as usual
    // but no entry is written.
    dispatch("test.$cmd", fromjson("{createIndexes: 'c', indexes: [{key: {a: 1}, name: 'a_1'}]}"), true);
    EXPECT_TRUE(unittest::hasFinishedIndex("test.c", "a_1"));
    EXPECT_EQ(commandEntries(), 0);
}

// An index name holding a NUL byte is refused on every road that creates an
// index, before anything is written: the catalog finds an index's slot by
// its name as a C text, which would end at the NUL.
TEST_F(CreateIndexesTest, AnIndexNameWithANulByteIsRefusedOnEveryRoad) {
    unittest::expectInChild([&] {
        unittest::registerWriteCommandsOnce();
        // The length is given because the text would otherwise end at the NUL and the name would
        // be just "n", which is allowed.
        const std::string name("n\0m", 3);
        const std::string refusal = "index names cannot have embedded null characters";
        BSONObjBuilder specBuilder;
        specBuilder.append("ns", "test.c");
        specBuilder.append("key", DOC("k" << 1));
        specBuilder.append("name", name);
        // The full document with "ns", for the two roads that insert into system.indexes. The
        // createIndexes road builds its own without it.
        const BSONObj spec = specBuilder.obj();

        const struct {
            const char* road;
            std::function<std::string()> create;  // answers the error text
        } roads[] = {
            {"createIndexes",
             [&] {
                 BSONObjBuilder indexSpec;
                 indexSpec.append("key", DOC("k" << 1));
                 indexSpec.append("name", name);
                 BSONObjBuilder cmd;
                 cmd.append("createIndexes", "c");
                 BSONArrayBuilder indexes(cmd.subarrayStart("indexes"));
                 indexes.append(indexSpec.obj());
                 indexes.done();
                 const BSONObj reply = run(cmd.obj());
                 EXPECT_EQ(ErrorCode::CannotCreateIndex, reply.getField("code").numberInt()) << reply;
                 return reply.getField("errmsg").str();
             }},
            {"insert command",
             [&] {
                 const BSONObj reply = run(unittest::indexInsertCommand(spec));
                 // A refused document is reported inside the insert command's reply, so the code
                 // is read from its first write error and not from the top level.
                 const BSONObj error = unittest::firstWriteError(reply);
                 EXPECT_EQ(ErrorCode::CannotCreateIndex, error.getField("code").numberInt()) << reply;
                 return error.getField("errmsg").str();
             }},
            {"legacy insert",
             [&] {
                 DBDirectClient client(DirectPrivilege::kSession);
                 client.insert("test.system.indexes", spec);
                 // The error text for this road is fetched with a separate call after the insert.
                 return client.getLastError("test");
             }},
            {"ensureIndex",
             [&] {
                 DBDirectClient client(DirectPrivilege::kSession);
                 // This road reports by exception. If none comes, the empty text returned also
                 // fails the search for the refusal below.
                 const auto thrown = unittest::thrownException(
                     [&] { client.ensureIndex("test.c", DOC("k" << 1), false, name); });
                 EXPECT_TRUE(thrown.has_value());
                 return thrown ? thrown->message : std::string();
             }},
        };
        for (const auto& road : roads) {
            SCOPED_TRACE(road.road);
            // Creates the collection afresh for each road, with its _id index as the only one.
            // That is the state the counts below expect.
            ASSERT_EQ(1, run("{insert: 'c', documents: [{_id: 1, k: 1}]}").getField("n").numberInt());
            // Searched for as a part, so a road may put its own words around the refusal.
            EXPECT_NE(std::string::npos, road.create().find(refusal));
            // The first pass looks at the open database, the second after closeAll(), so that an
            // index left behind on disk would show as well.
            for (int reopened = 0; reopened < 2; ++reopened) {
                {
                    Client::ReadContext ctx("test.c");
                    Collection* collection = ctx.ctx().db()->getCollection("test.c");
                    ASSERT_NE(nullptr, collection);
                    EXPECT_EQ(1, collection->getIndexCatalog()->numIndexesTotal());
                    EXPECT_EQ(1u, unittest::documentsInIdOrder("test.system.indexes").size());
                }
                closeAll();
            }
            // Removes the collection so that the next road's insert of _id 1 meets no duplicate.
            run("{dropDatabase: 1}");
        }
    });
}

}  // namespace
}  // namespace telvo
