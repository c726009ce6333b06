/*
 * Proves the fixture end to end: documents inserted before the index exists are counted and read
 * back by location, and the new index gets its default name.
 */
#include "telvo/db/exec/stage_collection_test_support.h"

#include <gtest/gtest.h>

#include "telvo/unittest/bson_doc.h"

namespace telvo {
namespace {

using StageCollectionFixtureTest = unittest::StageCollectionTest;

TEST_F(StageCollectionFixtureTest, InsertedDocumentsAreReadBackAndIndexedByTheCatalog) {
    const std::vector<DiskLoc> locs = insert({DOC("_id" << 1 << "a" << 5), DOC("_id" << 2 << "a" << 6)});
    const IndexDescriptor* index = addIndex(DOC("a" << 1));
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->indexName(), "a_1");
    EXPECT_EQ(collection()->numRecords(), 2);
    EXPECT_EQ(collection()->docFor(locs[1]).getField("a").numberInt(), 6);
    // The _id index made with the collection, and a_1.
    EXPECT_EQ(collection()->getIndexCatalog()->numIndexesTotal(), 2);
}

}  // namespace
}  // namespace telvo
