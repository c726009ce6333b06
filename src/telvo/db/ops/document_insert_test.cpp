#include "telvo/db/ops/document_insert.h"

#include <gtest/gtest.h>

#include <string>

#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/write_listener_test_support.h"
#include "telvo/db/exec/stage_collection_test_support.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/unittest/bson_doc.h"

namespace telvo {
namespace {

using unittest::RecordingWriteListener;

class DocumentInsertTest : public unittest::StageCollectionTest {
protected:
    const unittest::ScopedWriteListener<RecordingWriteListener> replication;
};

// A stored document is reported once, as an insert of its namespace; a
// refused one is neither stored nor reported.
TEST_F(DocumentInsertTest, AStoredDocumentIsReportedAndARefusedOneIsNot) {
    ASSERT_TRUE(insertDocumentAndReport(collection(), kNs, DOC("_id" << 1 << "a" << 1)).isOK());
    ASSERT_EQ(replication->entries.size(), 1u);
    EXPECT_EQ(replication->entries[0].op, "i");
    EXPECT_EQ(replication->entries[0].ns, kNs);
    EXPECT_EQ(replication->entries[0].obj.toString(), DOC("_id" << 1 << "a" << 1).toString());
    EXPECT_EQ(collection()->numRecords(), 1);

    const Status duplicate = insertDocumentAndReport(collection(), kNs, DOC("_id" << 1));
    EXPECT_EQ(duplicate.code(), ErrorCode::DuplicateKey) << duplicate.toString();
    EXPECT_EQ(replication->entries.size(), 1u);
    EXPECT_EQ(collection()->numRecords(), 1);
}

// An index document builds its index and is reported as the insert into the
// "system.indexes" namespace it was sent to; sent again it builds nothing
// and reports nothing; a malformed one is refused unreported.
TEST_F(DocumentInsertTest, AnIndexDocumentIsReportedOnlyWhenItBuildsItsIndex) {
    const std::string systemIndexes = "test.system.indexes";
    const BSONObj spec = DOC("ns" << kNs << "key" << DOC("a" << 1) << "name" << "a_1");
    const struct {
        BSONObj indexDoc;
        bool ok;
        bool built;
        size_t reported;
    } cases[] = {
        {spec, true, true, 1},
        {spec, true, false, 1},
        {DOC("ns" << kNs << "key" << DOC("b" << "nosuchtype") << "name" << "b_x"), false, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.indexDoc.toString());
        const StatusWith<bool> created = createIndexAndReport(collection(), systemIndexes, c.indexDoc, true);
        ASSERT_EQ(created.isOK(), c.ok) << created.getStatus().toString();
        if (c.ok)
            EXPECT_EQ(created.getValue(), c.built);
        ASSERT_EQ(replication->entries.size(), c.reported);
    }
    EXPECT_EQ(replication->entries[0].ns, systemIndexes);
    EXPECT_EQ(replication->entries[0].obj.toString(), spec.toString());
    EXPECT_EQ(collection()->getIndexCatalog()->numIndexesTotal(), 2);
}

}  // namespace
}  // namespace telvo
