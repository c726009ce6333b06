#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "telvo/db/structure/catalog/index_details.h"
#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/operation/kill_current_op.h"
#include "telvo/db/structure/catalog/deleted_record_lists.h"
#include "telvo/unittest/file_bytes.h"
#include "telvo/unittest/global_initializers.h"
#include "telvo/util/fail_point_registry.h"

namespace telvo {
namespace {

class ValidateTest : public unittest::CommandTest {
protected:
    // n documents {_id: i, s: <text>} in test.c, through the in-process
    // insert path (which makes the collection and its _id index).
    void insertDocuments(int n, const std::string& ns = "test.c") {
        DBDirectClient client(DirectPrivilege::kSession);
        for (int i = 0; i < n; ++i)
            client.insert(ns, BSONObjBuilder().append("_id", i).append("s", std::string(20, 'x')).obj());
    }

    // Runs change over the collection's stored structures, under the write
    // lock, as damage on disk would leave them.
    void damage(const std::function<void(Collection&, ExtentManager&)>& change, const std::string& ns = "test.c") {
        Lock::GlobalWrite lk;
        Client::Context ctx(ns);
        Collection* collection = ctx.db()->getCollection(ns);
        ASSERT_TRUE(collection);
        change(*collection, ctx.db()->getExtentManager());
        ctx.db()->_clearCollectionCache(ns);
    }

    static Extent& firstExtent(Collection& c, ExtentManager& em) {
        return *em.getExtent(c.details()->firstExtent());
    }

    static std::vector<std::string> errorsOf(const BSONObj& reply) {
        std::vector<std::string> errors;
        for (const BSONElement& e : reply.getField("errors").Array())
            errors.push_back(e.str());
        return errors;
    }
};

TEST_F(ValidateTest, AHealthyCollectionIsValid) {
    insertDocuments(20);
    const BSONObj reply = run("{validate: 'c'}");
    EXPECT_EQ(1.0, reply.getField("ok").numberDouble()) << reply;
    EXPECT_EQ("test.c", reply.getField("ns").str());
    EXPECT_TRUE(reply.getField("valid").boolean()) << reply;
    EXPECT_TRUE(errorsOf(reply).empty()) << reply;
    EXPECT_EQ(1, reply.getField("extentCount").numberInt());
    EXPECT_EQ(20, reply.getField("nrecords").numberInt());
    EXPECT_TRUE(reply.hasFieldNamed("firstExtentDetails"));
    EXPECT_FALSE(reply.hasFieldNamed("lastExtentDetails"));
    EXPECT_FALSE(reply.hasFieldNamed("objectsFound"));
    EXPECT_FALSE(reply.hasFieldNamed("advice"));
    EXPECT_EQ(1, reply.getField("nIndexes").numberInt());
    EXPECT_EQ(20, reply.getField("keysPerIndex").Obj().getField("test.c.$_id_").numberInt()) << reply;
    EXPECT_EQ("Some checks omitted for speed. use {full:true} option to do more thorough scan.",
              reply.getField("warning").str());
    EXPECT_NE(std::string::npos, reply.getField("firstExtent").str().find(" ns:test.c")) << reply;

    const BSONObj full = run("{validate: 'c', full: true}");
    EXPECT_TRUE(full.getField("valid").boolean()) << full;
    EXPECT_EQ(20, full.getField("objectsFound").numberInt());
    EXPECT_EQ(0, full.getField("invalidObjects").numberInt());
    // Each document {_id: i, s: <20 bytes>} takes 42 bytes.
    EXPECT_EQ(20 * 42, full.getField("bytesBson").numberLong()) << full;
    EXPECT_EQ(full.getField("datasize").numberLong(), full.getField("bytesWithoutHeaders").numberLong()) << full;
    EXPECT_EQ(1u, full.getField("extents").Array().size());
    EXPECT_EQ(19u, full.getField("delBucketSizes").Array().size());
    EXPECT_FALSE(full.hasFieldNamed("warning"));

    const BSONObj scanOnly = run("{validate: 'c', scandata: true}");
    EXPECT_EQ(20, scanOnly.getField("objectsFound").numberInt());
    EXPECT_FALSE(scanOnly.hasFieldNamed("invalidObjects"));
    EXPECT_FALSE(scanOnly.hasFieldNamed("bytesBson"));
    EXPECT_TRUE(scanOnly.hasFieldNamed("warning"));
}

TEST_F(ValidateTest, AMissingCollectionFails) {
    insertDocuments(1);
    for (const char* request : {"{validate: 'nope'}", "{validate: 1}"}) {
        const BSONObj reply = run(request);
        EXPECT_EQ(0.0, reply.getField("ok").numberDouble()) << request;
        EXPECT_EQ("ns not found", reply.getField("errmsg").str()) << request;
    }
}

// Each damage a failing disk leaves is named in "errors"; the walk goes on
// with the parts it can still read and never reads outside the files.
TEST_F(ValidateTest, DamageIsNamedInErrorsWithoutCrashing) {
    const DiskLoc beyondTheFile(0, 0x7fff0000);
    const struct {
        const char* what;
        std::function<void(Collection&, ExtentManager&)> change;
        std::string expectedError;
    } cases[] = {
        {"extent link past the end of the file",
         [&](Collection& c, ExtentManager& em) { firstExtent(c, em).xnext = beyondTheFile; },
         "exception validating extent 1: the 176 bytes at 0:7fff0000 in data file"},
        {"extent signature",
         [](Collection& c, ExtentManager& em) { firstExtent(c, em).magic = 0x12345678; },
         "exception reading 'firstExtent': bad extent signature 12345678 at "},
        {"record link leaving its extent",
         [](Collection& c, ExtentManager& em) {
             Record* r = em.recordFor(firstExtent(c, em).firstRecord);
             r->nextOfs() = 0x7ff00000;
         },
         "bad record 0:7ff00000 in data file"},
        {"record length past its extent",
         [](Collection& c, ExtentManager& em) {
             em.recordFor(firstExtent(c, em).firstRecord)->lengthWithHeaders() = 0x7ffffff0;
         },
         "does not fit the extent"},
        {"deleted list head past the end of the file",
         [&](Collection& c, ExtentManager&) {
             const_cast<DiskLoc&>(c.details()->deletedListEntry(3)) = beyondTheFile;
         },
         "exception in deleted chain for bucket 3: the 16 bytes at 0:7fff0000 in data file"},
        {"deleted list that loops",
         [](Collection& c, ExtentManager& em) {
             const DiskLoc head = c.details()->deletedListEntry(MaxBucket).isNull()
                                      ? c.details()->deletedListEntry(bucketFor(1))
                                      : c.details()->deletedListEntry(MaxBucket);
             DiskLoc loop = head;
             for (int b = 0; loop.isNull() && b < Buckets; ++b)
                 loop = c.details()->deletedListEntry(b);
             ASSERT_FALSE(loop.isNull());
             DeletedRecord* d = reinterpret_cast<DeletedRecord*>(em.recordFor(loop));
             const_cast<DiskLoc&>(d->nextDeleted()) = loop;
         },
         "the deleted record list does not end"},
        {"deleted list pointer out of range",
         [](Collection& c, ExtentManager&) {
             const_cast<DiskLoc&>(c.details()->deletedListEntry(5)) = DiskLoc(600000, 0);
         },
         "bad pointer in deleted record list: 600000:0 bucket: 5 k: 0"},
        {"B-tree bucket with an impossible key count",
         [](Collection& c, ExtentManager& em) {
             const DiskLoc head = c.details()->idx(0).head;
             // The key count is the last of the version-1 bucket's counters.
             unsigned short* n = reinterpret_cast<unsigned short*>(em.recordFor(head)->data() + 16 + 4);
             *n = 60000;
         },
         "exception during index validate idxn 0: bad B-tree bucket "},
        {"B-tree root past the end of the file",
         [](Collection& c, ExtentManager& em) {
             IndexDetails& id = c.details()->idx(0);
             DataFile* file = em.getFile(id.head.a());
             const int lastBytes = static_cast<int>(file->mappedFile().length()) - 100;
             id.head = DiskLoc(id.head.a(), lastBytes);
         },
         "exception during index validate idxn 0: bad B-tree bucket "},
    };
    int caseNumber = 0;
    for (const auto& c : cases) {
        const std::string name = "c" + std::to_string(caseNumber++);
        const std::string ns = "test." + name;
        insertDocuments(20, ns);
        // Space freed inside the extent puts blocks on the deleted lists.
        DBDirectClient(DirectPrivilege::kSession).remove(ns, fromjson("{_id: {$gte: 15}}"));
        damage(c.change, ns);
        const BSONObj reply = run(BSONObjBuilder().append("validate", name).append("full", true).obj());
        EXPECT_EQ(1.0, reply.getField("ok").numberDouble()) << c.what << ": " << reply;
        EXPECT_FALSE(reply.getField("valid").trueValue()) << c.what << ": " << reply;
        EXPECT_TRUE(reply.getField("advice").str().starts_with("ns corrupt. See ")) << c.what;
        bool named = false;
        for (const std::string& error : errorsOf(reply))
            named = named || error.find(c.expectedError) != std::string::npos;
        EXPECT_TRUE(named) << c.what << ": " << reply;
    }
}

TEST_F(ValidateTest, FullCountsInvalidDocumentsOnce) {
    insertDocuments(5);
    damage([](Collection& c, ExtentManager& em) {
        DiskLoc loc = em.getExtent(c.details()->firstExtent())->firstRecord;
        // The type byte of the first element of two documents.
        em.recordFor(loc)->data()[4] = 0x7e;
        loc = DiskLoc(loc.a(), em.recordFor(loc)->nextOfs());
        // And a document that claims more bytes than its record holds.
        loc = DiskLoc(loc.a(), em.recordFor(loc)->nextOfs());
        *reinterpret_cast<int*>(em.recordFor(loc)->data()) = 1 << 20;
    });
    const BSONObj reply = run("{validate: 'c', full: true}");
    EXPECT_FALSE(reply.getField("valid").boolean()) << reply;
    EXPECT_EQ(2, reply.getField("invalidObjects").numberInt()) << reply;
    EXPECT_EQ(5, reply.getField("objectsFound").numberInt()) << reply;
    EXPECT_EQ(std::vector<std::string>{"invalid bson object detected (see logs for more info)"}, errorsOf(reply));
    // Without full the documents are not read.
    EXPECT_TRUE(run("{validate: 'c'}").getField("valid").boolean());
}

TEST_F(ValidateTest, ARecordAlsoOnADeletedListIsFoundInScanMode) {
    insertDocuments(3);
    damage([](Collection& c, ExtentManager& em) {
        const_cast<DiskLoc&>(c.details()->deletedListEntry(0)) = em.getExtent(c.details()->firstExtent())->firstRecord;
    });
    // The record's header now also serves as a free block, whose "next" is
    // read from the record's neighbour links: the walk of that list fails,
    // after the record was counted.
    const BSONObj reply = run("{validate: 'c', scandata: true}");
    EXPECT_FALSE(reply.getField("valid").boolean()) << reply;
    bool named = false;
    for (const std::string& error : errorsOf(reply))
        named = named || error.ends_with("records from datafile are in deleted list");
    EXPECT_TRUE(named) << reply;
}

// An interrupted run is a failure of the command, not a verdict on the
// data: without this the reply said "valid": false with corruption advice.
TEST_F(ValidateTest, AnInterruptedRunFailsInsteadOfReportingCorruption) {
    // The fail points are registered by the start-up initializers.
    ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
    insertDocuments(3);
    FailPoint* interrupt = getGlobalFailPointRegistry()->getFailPoint("checkForInterruptFail");
    ASSERT_TRUE(interrupt);
    interrupt->setMode(FailPoint::alwaysOn, 0,
                       BSONObjBuilder().append("conn", cc().getConnectionId()).append("chance", 1.0).obj());
    const BSONObj reply = run("{validate: 'c'}");
    interrupt->setMode(FailPoint::off);
    EXPECT_EQ(0.0, reply.getField("ok").numberDouble()) << reply;
    EXPECT_FALSE(reply.hasFieldNamed("valid")) << reply;
    EXPECT_FALSE(reply.hasFieldNamed("advice")) << reply;
    EXPECT_NE(std::string::npos, reply.getField("errmsg").str().find("interrupted")) << reply;
}

// The same damage written into the files on disk while the database is
// closed, as a failing disk leaves it: validate opens the damaged files and
// names each fault with its data file.
TEST_F(ValidateTest, DamageOnDiskIsNamedWithItsFile) {
    insertDocuments(5);
    closeAll();
    const std::string nsFile = dir.file("test.ns");
    const std::string dataFile = dir.file("test.0");
    const auto readFile = [](const std::string& path) { return unittest::fileBytes(path); };
    const auto writeBytes = [](const std::string& path, std::size_t offset, const void* bytes, std::size_t length) {
        std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(offset));
        out.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(length));
        ASSERT_TRUE(out.good()) << path;
    };
    const auto int32At = [](const std::string& bytes, std::size_t offset) {
        std::int32_t value;
        std::memcpy(&value, bytes.data() + offset, sizeof(value));
        return value;
    };
    // The namespace file's node of test.c: 628 bytes, its name at 4, its
    // NamespaceDetails at 132 (first extent, last extent, 19 deleted-list
    // heads, then the index slots, the first one's root bucket at 192).
    const std::string image = readFile(nsFile);
    std::size_t node = 0;
    while (node + 628 <= image.size() && image.compare(node + 4, 7, "test.c\0", 7) != 0)
        node += 628;
    ASSERT_LT(node + 628, image.size());
    const std::size_t details = node + 132;
    const std::int32_t firstExtent = int32At(image, details + 4);
    const std::string data = readFile(dataFile);
    // The extent's next link at 12, its first record at 160.
    const std::int32_t firstRecord = int32At(data, static_cast<std::size_t>(firstExtent) + 160 + 4);
    const std::int32_t beyond[2] = {0, 0x7fff0000};
    writeBytes(dataFile, static_cast<std::size_t>(firstExtent) + 12, beyond, sizeof(beyond));
    const std::int32_t hugeLength = 0x7ffffff0;
    writeBytes(dataFile, static_cast<std::size_t>(firstRecord), &hugeLength, sizeof(hugeLength));
    writeBytes(nsFile, details + 16 + 8 * 2, beyond, sizeof(beyond));
    writeBytes(nsFile, details + 192, beyond, sizeof(beyond));

    const BSONObj reply = run("{validate: 'c', full: true}");
    EXPECT_EQ(1.0, reply.getField("ok").numberDouble()) << reply;
    EXPECT_FALSE(reply.getField("valid").trueValue()) << reply;
    std::string errors;
    for (const std::string& error : errorsOf(reply))
        errors += error + "\n";
    for (const std::string& expected :
         {"exception validating extent 1: the 176 bytes at 0:7fff0000 in data file " + dataFile,
          "bad record " + DiskLoc(0, firstRecord).toString() + " in data file " + dataFile,
          "exception in deleted chain for bucket 2: the 16 bytes at 0:7fff0000 in data file " + dataFile,
          "exception during index validate idxn 0: bad offset:2147418112 accessing file: " + dataFile})
        EXPECT_NE(std::string::npos, errors.find(expected)) << expected << "\n" << reply;
}

}  // namespace
}  // namespace telvo
