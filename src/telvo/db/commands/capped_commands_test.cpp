/*
 * Runs cloneCollectionAsCapped and convertToCapped on a small test database and checks both the
 * reply and what the catalog holds afterwards. The fixture fills test.c with 20 documents, and its
 * helpers read counts, catalog entries and the capped flag separately from the command's reply.
 * The failure tests check that the source keeps its documents or that no target appears. Two tests
 * overwrite an extent link in the data file, run the command and put the link back before they go
 * on.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telvo/db/catalog/create_collection.h"
#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/storage/extent.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/unittest/bson_doc.h"

namespace telvo {
namespace {

class CappedCommandsTest : public unittest::CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        for (int i = 0; i < 20; ++i)
            insert("test.c", DOC("_id" << i << "pad" << std::string(100, 'x')));
    }
    static void insert(const std::string& ns, const BSONObj& doc) {
        DBDirectClient client(DirectPrivilege::kInternal);
        client.insert(ns, doc);
    }
    static long long count(const std::string& ns) {
        DBDirectClient client(DirectPrivilege::kInternal);
        return client.count(ns);
    }
    // Gives an empty object when no entry has that name, so the tests use isEmpty() to show that a
    // collection is absent.
    static BSONObj namespaceEntry(const std::string& ns) {
        DBDirectClient client(DirectPrivilege::kInternal);
        BSONObjBuilder q;
        q.append("name", ns);
        return client.findOne("test.system.namespaces", Query(q.obj()));
    }
    // False for a missing collection as well as for an ordinary one; a test that expects false
    // needs a count too, to show that the collection still exists.
    static bool isCapped(const std::string& ns) {
        Client::ReadContext ctx(ns);
        Collection* collection = ctx.ctx().db()->getCollection(ns);
        return collection && collection->isCapped();
    }
};

TEST_F(CappedCommandsTest, CloneCopiesIntoANewCappedCollectionAndLeavesTheSource) {
    EXPECT_EQ(run("{cloneCollectionAsCapped: 'c', toCollection: 'k', size: 100000}").toString(), "{ ok: 1.0 }");
    EXPECT_TRUE(isCapped("test.k"));
    // 20 documents of little more than 100 bytes are far below 2 * 100000, so copyStart skips no
    // extent and the whole source is copied.
    EXPECT_EQ(count("test.k"), 20);
    EXPECT_EQ(count("test.c"), 20);
    const BSONObj again = run("{cloneCollectionAsCapped: 'c', toCollection: 'k', size: 100000}");
    EXPECT_EQ(again.getField("errmsg").str(), "to collection already exists");
    EXPECT_EQ(count("test.k"), 20);
    EXPECT_EQ(run("{cloneCollectionAsCapped: 'nothere', toCollection: 'k2', size: 1000}").getField("errmsg").str(),
              "source collection test.nothere does not exist");
}

TEST_F(CappedCommandsTest, MalformedRequestsAreInvalidSpecs) {
    // stringField and sizeField turn a wrong type into the empty value: size '1000' is a string,
    // reads as 0 and is refused just like a size of 0.
    for (const char* request : {"{convertToCapped: 'c', size: '1000'}", "{convertToCapped: '', size: 1000}",
                                "{cloneCollectionAsCapped: 'c', toCollection: 'k', size: 0}"})
        EXPECT_EQ(run(request).getField("errmsg").str(), "invalid command spec") << request;
}

TEST_F(CappedCommandsTest, ConvertReplacesTheCollectionWithoutTheTemporaryMark) {
    // A leftover of an earlier failed attempt is dropped first.
    insert("test.tmp.convertToCapped.c", DOC("_id" << 1));
    EXPECT_EQ(run("{convertToCapped: 'c', size: 100000}").toString(), "{ ok: 1.0 }");
    EXPECT_TRUE(isCapped("test.c"));
    EXPECT_EQ(count("test.c"), 20);
    // The copy was created with temp set, so a missing field shows that the final rename took the
    // option off.
    EXPECT_FALSE(namespaceEntry("test.c").getObjectField("options").hasFieldNamed("temp"))
        << namespaceEntry("test.c");
    EXPECT_TRUE(namespaceEntry("test.tmp.convertToCapped.c").isEmpty());
}

TEST_F(CappedCommandsTest, ADocumentTheCopyRefusesKeepsTheSource) {
    {
        Lock::GlobalWrite lk;
        Client::Context ctx("test.dups");
        std::string errmsg;
        // Without an _id index the source accepts two documents with _id 1. The capped copy is
        // created without this option and refuses the second.
        ASSERT_TRUE(createCollectionWithOptions("test.dups", DOC("autoIndexId" << false), errmsg, false)) << errmsg;
    }
    insert("test.dups", DOC("_id" << 1 << "n" << 1));
    insert("test.dups", DOC("_id" << 1 << "n" << 2));
    const BSONObj reply = run("{convertToCapped: 'dups', size: 100000}");
    EXPECT_EQ(reply.getField("ok").numberDouble(), 0) << reply;
    EXPECT_FALSE(isCapped("test.dups"));
    EXPECT_EQ(count("test.dups"), 2);
    // The temporary collection already held the first document when the second was refused; run()
    // drops it on that path, before it would drop the source.
    EXPECT_TRUE(namespaceEntry("test.tmp.convertToCapped.dups").isEmpty());
}

TEST_F(CappedCommandsTest, ACopyWhoseExtentLinksLoopIsRefusedBeforeTheTargetIsCreated) {
    for (int i = 0; i < 40; ++i)
        insert("test.big", DOC("_id" << i << "pad" << std::string(1000, 'x')));
    // The first extent, of length 0, leads back to itself: the skipping of
    // extents ahead of the copy would never end.
    int length = 0;
    DiskLoc next;
    // Call it with true, then with false: the first call saves the length and link that the second
    // writes back. The damaged extent must not be the last, where copyStart stops without
    // following the link.
    const auto damage = [&](bool loop) {
        Lock::GlobalWrite lk;
        Client::Context ctx("test.big");
        const NamespaceDetails* details = ctx.db()->getCollection("test.big")->details();
        ASSERT_NE(details->firstExtent(), details->lastExtent());
        Extent* first = details->firstExtent().ext();
        if (loop) {
            length = first->length;
            next = first->xnext;
        }
        first->length = loop ? 0 : length;
        first->xnext = loop ? details->firstExtent() : next;
    };
    damage(true);
    // Over 40000 bytes of data less 2 * 1000 leave an excess above 38000. A length of 0 never
    // lowers it, so the walk circles until the skipped extents reach maxExtentCount().
    const BSONObj refused = run("{cloneCollectionAsCapped: 'big', toCollection: 'k', size: 1000}");
    damage(false);
    EXPECT_EQ(refused.getField("ok").numberDouble(), 0) << refused;
    EXPECT_EQ(refused.getField("code").numberInt(), ErrorCode::InvalidLength) << refused;
    const std::string errmsg = refused.getField("errmsg").str();
    EXPECT_NE(errmsg.find("test.0"), std::string::npos) << errmsg;
    EXPECT_NE(errmsg.find("more than the data files can hold, so the extent links loop"), std::string::npos)
        << errmsg;
    EXPECT_TRUE(namespaceEntry("test.k").isEmpty());

    // Twice 100000 is more than the data, so nothing is skipped and all 40 documents arrive.
    EXPECT_EQ(run("{cloneCollectionAsCapped: 'big', toCollection: 'k', size: 100000}").toString(), "{ ok: 1.0 }");
    EXPECT_EQ(count("test.k"), 40);
}

// A link of the source's chain of extents, read from a damaged data file,
// that ends the chain early or leads to no extent is refused, naming the
// data file and the location, before the target is created; an offset
// inside the file's header keeps the error every read of an extent there
// gives.
TEST_F(CappedCommandsTest, ACopyOverABadExtentLinkIsRefusedBeforeTheTargetIsCreated) {
    for (int i = 0; i < 40; ++i)
        insert("test.big", DOC("_id" << i << "pad" << std::string(1000, 'x')));
    DiskLoc firstRecord;
    {
        Client::ReadContext ctx("test.big");
        firstRecord = ctx.ctx().db()->getCollection("test.big")->details()->firstExtent().ext()->firstRecord;
    }
    struct Case {
        const char* damage;
        DiskLoc next;
        int code;
        const char* refusal;
    };
    // A null link counts as damage here because the extent holding it is not the collection's last
    // one.
    const Case cases[] = {
        {"the chain ends early", DiskLoc(), ErrorCode::InvalidLength, "the chain of extents ends there"},
        {"a link to a file that is not open", DiskLoc(7, 8192), ErrorCode::InvalidLength, "which is not open"},
        {"a link to a record", firstRecord, ErrorCode::InvalidLength, "no extent signature at "},
        {"a link into the file's header", DiskLoc(0, 16), 13440, "bad offset:16 accessing file: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.damage);
        DiskLoc sound;
        // Saved and restored within one case, so the next case starts from an intact chain.
        const auto setNext = [&](bool damaged) {
            Lock::GlobalWrite lk;
            Client::Context ctx("test.big");
            const NamespaceDetails* details = ctx.db()->getCollection("test.big")->details();
            ASSERT_NE(details->firstExtent(), details->lastExtent());
            Extent* first = details->firstExtent().ext();
            if (damaged)
                sound = first->xnext;
            first->xnext = damaged ? c.next : sound;
        };
        setNext(true);
        // The small size matters: the excess must be larger than the first extent's length, or
        // copyStart would never follow the damaged link.
        const BSONObj refused = run("{cloneCollectionAsCapped: 'big', toCollection: 'k', size: 1000}");
        setNext(false);
        EXPECT_EQ(refused.getField("ok").numberDouble(), 0) << refused;
        EXPECT_EQ(refused.getField("code").numberInt(), c.code) << refused;
        const std::string errmsg = refused.getField("errmsg").str();
        EXPECT_NE(errmsg.find("test.0"), std::string::npos) << errmsg;
        EXPECT_NE(errmsg.find(c.refusal), std::string::npos) << errmsg;
        // The cases share the target name, so a target left by one would make the next fail with
        // "to collection already exists".
        EXPECT_TRUE(namespaceEntry("test.k").isEmpty());
    }
    // Follows the restored link. No count is compared, as the documents of skipped extents are not
    // copied.
    EXPECT_EQ(run("{cloneCollectionAsCapped: 'big', toCollection: 'k', size: 1000}").toString(), "{ ok: 1.0 }");
}

}  // namespace
}  // namespace telvo
