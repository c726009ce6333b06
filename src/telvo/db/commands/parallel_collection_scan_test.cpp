/*
 * Runs parallelCollectionScan on a collection whose extent layout is known, then drains the
 * returned cursors to see which documents each one covers. Since extent k holds _ids 2k and 2k +
 * 1, the _ids a cursor returns reveal which extents it was dealt.
 */
#include "telvo/db/commands/parallel_collection_scan.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/dbclientcursor.h"
#include "telvo/db/commands/write_commands_test_support.h"

namespace telvo {
namespace {

class ParallelCollectionScanTest : public unittest::WriteCommandTest {
protected:
    // Five extents of two documents each: extent k holds _id 2k and 2k + 1.
    void addFiveExtents() {
        // One appendDocuments call per extent; putting all ten documents into one call would lose
        // the layout the tests count on.
        for (int k = 0; k < 5; ++k) {
            std::vector<BSONObj> docs;
            for (int i = 2 * k; i < 2 * k + 2; ++i)
                docs.push_back(BSONObjBuilder().append("_id", i).obj());
            appendDocuments("test.c", docs);
        }
    }

    // The _ids the cursor returns, drained with get-mores.
    std::vector<int> drain(const BSONObj& cursorEntry) {
        const BSONObj cursor = cursorEntry.getObjectField("cursor");
        // The command reads no documents, so the first batch is empty and everything must come
        // through get-more.
        EXPECT_TRUE(cursor.getObjectField("firstBatch").isEmpty());
        EXPECT_EQ("test.c", cursor.getField("ns").str());
        EXPECT_TRUE(cursorEntry.getField("ok").boolean());
        DBDirectClient client(DirectPrivilege::kSession);
        std::vector<int> ids;
        const std::unique_ptr<DBClientCursor> more = client.getMore("test.c", cursor.getField("id").numberLong());
        while (more && more->more())
            ids.push_back(more->next().getField("_id").numberInt());
        return ids;
    }
};

TEST_F(ParallelCollectionScanTest, ExtentsAreDealtRoundRobin) {
    addFiveExtents();
    // Also covers truncation: 2.9 asks for two cursors.
    const BSONObj reply = run("{parallelCollectionScan: 'c', numCursors: 2.9}");
    const BSONObj cursors = reply.getObjectField("cursors");
    ASSERT_EQ(2, cursors.nFields()) << reply.toString();
    // Cursor 0 has extents 0, 2 and 4, and cursor 1 has extents 1 and 3. The order of the _ids is
    // checked as well, so a runner that visits its extents out of turn fails.
    EXPECT_EQ((std::vector<int>{0, 1, 4, 5, 8, 9}), drain(cursors.getObjectField("0")));
    EXPECT_EQ((std::vector<int>{2, 3, 6, 7}), drain(cursors.getObjectField("1")));
}

TEST_F(ParallelCollectionScanTest, NoMoreCursorsThanExtents) {
    addFiveExtents();
    // 10000 is the largest count allowed; it must be accepted, yet give only one cursor for each
    // of the five extents.
    const BSONObj reply = run("{parallelCollectionScan: 'c', numCursors: 10000}");
    EXPECT_EQ(5, reply.getObjectField("cursors").nFields()) << reply.toString();
}

TEST_F(ParallelCollectionScanTest, Refusals) {
    // The collection does not exist yet and the count is invalid too; the answer shows that the
    // collection is checked first.
    EXPECT_EQ("ns does not exist", run("{parallelCollectionScan: 'c', numCursors: 0}").getField("errmsg").str());
    addFiveExtents();
    // The values just outside the range on both sides, a negative number, and the two cases that
    // convert to 0: a string, even one holding digits, and a missing field.
    for (const char* request : {"{parallelCollectionScan: 'c', numCursors: 0}",
                                "{parallelCollectionScan: 'c', numCursors: 10001}",
                                "{parallelCollectionScan: 'c', numCursors: -1}",
                                "{parallelCollectionScan: 'c', numCursors: '4'}", "{parallelCollectionScan: 'c'}"}) {
        EXPECT_EQ("numCursors has to be between 1 and 10000", run(request).getField("errmsg").str()) << request;
    }
    // A collection name that is not a string is refused by an exception with its own code, not
    // through errmsg and false.
    EXPECT_EQ(13111, run("{parallelCollectionScan: 5, numCursors: 1}").getField("code").numberInt());
}

}  // namespace
}  // namespace telvo
