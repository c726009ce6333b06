// Queries that scan a collection of a damaged data file: each road that walks
// the records (a find, a count with a query, a parallel collection scan), and
// each that fetches a record through an index, answers an error naming the
// file and the damage, also where links loop, and the process goes on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/dbclientcursor.h"
#include "telvo/db/commands/command_child_test_support.h"
#include "telvo/db/commands/write_commands_test_support.h"
#include "telvo/db/structure/btree/btree.h"
#include "telvo/unittest/bounded_wait.h"
#include "telvo/unittest/exception_code.h"

namespace telvo {
namespace {

class CollectionScanDamageTest : public unittest::WriteCommandTest {
protected:
    // Documents {_id: i, s: "xx...x"} of stringBytes characters in ns,
    // through the insert command.
    void insertDocuments(const std::string& collection, int n, int stringBytes = 20) {
        BSONObjBuilder cmd;
        cmd.append("insert", collection);
        BSONArrayBuilder documents(cmd.subarrayStart("documents"));
        for (int i = 0; i < n; ++i)
            documents.append(BSONObjBuilder().append("_id", i).append("s", std::string(stringBytes, 'x')).obj());
        documents.done();
        ASSERT_EQ(n, run(cmd.obj()).getField("n").numberInt());
    }

    // Runs change over the stored first extent of ns and its first record,
    // under the write lock, as damage on disk would leave them.
    void damage(const std::string& ns, const std::function<void(Extent&, Record&)>& change) {
        Lock::GlobalWrite lk;
        Client::Context ctx(ns);
        ExtentManager& em = ctx.db()->getExtentManager();
        Extent& extent = *em.getExtent(ctx.db()->getCollection(ns)->details()->firstExtent());
        change(extent, *em.recordFor(extent.firstRecord));
        ctx.db()->_clearCollectionCache(ns);
    }

    // In a record of insertDocuments' {_id: i, s: ...}: the offsets of the
    // string's name and of its length word.
    static constexpr int kStringNameAt = 4 + 1 + 4 + 4 + 1;
    static void storeStringLength(Record& r, int length) {
        std::memcpy(r.data() + kStringNameAt + 2, &length, sizeof length);
    }

    // The last record of extent e, and the extent after it, through the
    // current database.
    static Record& lastRecordOf(const Extent& e) {
        return *currentExtentManager().recordFor(e.lastRecord);
    }
    static Extent& extentAfter(const Extent& e) {
        return *currentExtentManager().getExtent(e.xnext);
    }

    // The error of the cursor open gives, read to its end: its "$err", or
    // the exception reading it threw; "no error" otherwise.
    static std::string drained(const std::function<std::unique_ptr<DBClientCursor>()>& open) {
        std::string error = "no error";
        const auto thrown = unittest::thrownException([&] {
            const std::unique_ptr<DBClientCursor> cursor = open();
            while (cursor && cursor->more()) {
                const BSONObj doc = cursor->next();
                if (doc.hasFieldNamed("$err"))
                    error = doc.getField("$err").str();
            }
        });
        return thrown ? thrown->message : error;
    }

    // The error texts of the three roads that scan the collection.
    std::vector<std::string> scanErrors(const std::string& collection) {
        const std::string ns = "test." + collection;
        std::vector<std::string> errors;
        DBDirectClient client(DirectPrivilege::kSession);
        errors.push_back(drained([&] { return client.query(ns, fromjson("{s: {$exists: true}}")); }));
        errors.push_back(
            run(BSONObjBuilder().append("count", collection).append("query", fromjson("{s: 'x'}")).obj())
                .getField("errmsg")
                .str());
        const BSONObj parallel =
            run(BSONObjBuilder().append("parallelCollectionScan", collection).append("numCursors", 1).obj());
        const BSONElement cursor = parallel.getObjectField("cursors").getObjectField("0").getField("cursor");
        if (cursor.type() != Object) {
            errors.push_back(parallel.getField("errmsg").str());
        } else {
            const long long id = cursor.embeddedObject().getField("id").numberLong();
            errors.push_back(drained([&] { return client.getMore(ns, id); }));
        }
        return errors;
    }
};

TEST_F(CollectionScanDamageTest, AScanOverADamagedFileAnswersAnErrorNamingTheFile) {
    unittest::expectInChild([&] {
        const std::string dataFile = (std::filesystem::path(storageGlobalParams.dbpath) / "test.0").string();
        const std::string missingFile = (std::filesystem::path(storageGlobalParams.dbpath) / "test.5").string();
        const DiskLoc beyondTheFile(0, 0x7fff0000);
        // change made to the extent's second record, which a scan meets in the
        // run of the extent its first record began.
        const auto onSecond = [](std::function<void(Extent&, Record&)> change) {
            return [change](Extent& e, Record& r) {
                change(e, *currentExtentManager().recordFor(DiskLoc(e.myLoc.a(), r.nextOfs())));
            };
        };
        // Two extents of 4 KB, each filled with two documents of 1500 bytes.
        const char* const twoExtents = "{$nExtents: [4096, 4096]}";
        const char* const capped = "{capped: true, size: 100000}";
        const struct {
            const char* what;
            std::function<void(Extent&, Record&)> change;
            std::string file;
            std::string reason;
            const char* create = nullptr;
            int stringBytes = 20;
        } cases[] = {
            {"next link inside the file header", [](Extent&, Record& r) { r.nextOfs() = 4; }, dataFile,
             "its link to the next record, offset 4, lies outside the file"},
            {"previous link past the end of the file", [](Extent&, Record& r) { r.prevOfs() = 0x7fff0000; },
             dataFile, "its link to the previous record, offset 2147418112, lies outside the file"},
            {"record longer than the file", [](Extent&, Record& r) { r.lengthWithHeaders() = 0x7ffffff0; },
             dataFile, "a record of 2147483632 bytes does not fit the file"},
            {"record shorter than an empty document's", [](Extent&, Record& r) { r.lengthWithHeaders() = 8; },
             dataFile, "a record of 8 bytes does not fit the file"},
            {"record's extent offset inside the file header", [](Extent&, Record& r) { r.extentOfs() = 4; },
             dataFile, "the record's extent offset 4 is not before the record"},
            {"record past its extent's end", [](Extent& e, Record& r) { r.lengthWithHeaders() = e.length; },
             dataFile, "the record does not lie inside a sound extent at offset"},
            {"document smaller than an empty one", [](Extent&, Record& r) { *reinterpret_cast<int*>(r.data()) = 2; },
             dataFile, "a document of 2 bytes does not fit its record"},
            {"document larger than its record",
             [](Extent&, Record& r) { *reinterpret_cast<int*>(r.data()) = 100000; }, dataFile,
             "a document of 100000 bytes does not fit its record"},
            {"record's extent offset after the record", [](Extent&, Record& r) { r.extentOfs() = 0x7fff0000; },
             dataFile, "the record's extent offset 2147418112 is not before the record"},
            {"extent longer than the file", [](Extent& e, Record&) { e.length = 0x7ffffff0; }, dataFile,
             "a length of 2147483632 does not fit the file"},
            {"extent's first record inside the file header",
             [](Extent& e, Record&) { e.firstRecord = DiskLoc(0, 100); }, dataFile,
             "the record lies outside the file"},
            {"extent's first record in a file that is not there",
             [](Extent& e, Record&) { e.firstRecord = DiskLoc(5, 9000); }, missingFile, ", which is not open"},
            {"extent link past the end of the file", [&](Extent& e, Record&) { e.xnext = beyondTheFile; },
             dataFile, "lie outside the file"},
            {"capped: next link inside the file header", [](Extent&, Record& r) { r.nextOfs() = 4; }, dataFile,
             "its link to the next record, offset 4, lies outside the file", capped},
            {"capped: document larger than its record",
             [](Extent&, Record& r) { *reinterpret_cast<int*>(r.data()) = 100000; }, dataFile,
             "a document of 100000 bytes does not fit its record", capped},
            {"second record: next link inside the file header", onSecond([](Extent&, Record& r) { r.nextOfs() = 4; }),
             dataFile, "its link to the next record, offset 4, lies outside the file"},
            {"second record: previous link past the end of the file",
             onSecond([](Extent&, Record& r) { r.prevOfs() = 0x7fff0000; }), dataFile,
             "its link to the previous record, offset 2147418112, lies outside the file"},
            {"second record: record longer than the file",
             onSecond([](Extent&, Record& r) { r.lengthWithHeaders() = 0x7ffffff0; }), dataFile,
             "a record of 2147483632 bytes does not fit the file"},
            {"second record: record past its extent's end",
             onSecond([](Extent& e, Record& r) { r.lengthWithHeaders() = e.length - 2 * Record::HeaderSize; }),
             dataFile, "the record does not lie inside a sound extent at offset"},
            {"second record: extent offset inside the file header", onSecond([](Extent&, Record& r) { r.extentOfs() = 4; }),
             dataFile, "the record's extent offset 4 is not before the record"},
            {"second record: document larger than its record",
             onSecond([](Extent&, Record& r) { *reinterpret_cast<int*>(r.data()) = 100000; }), dataFile,
             "a document of 100000 bytes does not fit its record"},
            {"second record: string of a negative length",
             onSecond([](Extent&, Record& r) { storeStringLength(r, -100000); }), dataFile,
             "invalid bson in object with _id: 1"},
            // Links that loop: the last record leads back to the second.
            {"record links loop", [](Extent& e, Record& r) { lastRecordOf(e).nextOfs() = r.nextOfs(); }, dataFile,
             "more than it can hold, so its record links loop"},
            {"capped: record links loop", [](Extent& e, Record& r) { lastRecordOf(e).nextOfs() = r.nextOfs(); },
             dataFile, "more than it can hold, so its record links loop", capped},
            {"extent links loop", [](Extent& e, Record&) { extentAfter(e).xnext = e.myLoc; }, dataFile,
             "more than the data files can hold, so the extent links loop", twoExtents, 1500},
            // Damage inside a document whose size fits its record: {_id: 0,
            // s: "xx...x"}, its string's length word after the bytes 0x02 's' 0.
            {"string longer than its document", [](Extent&, Record& r) { storeStringLength(r, 0x7ffff000); },
             dataFile, "invalid bson in object with _id: 0"},
            {"string of a negative length", [](Extent&, Record& r) { storeStringLength(r, -100000); }, dataFile,
             "invalid bson in object with _id: 0"},
            {"field name without its end", [](Extent&, Record& r) { std::memset(r.data() + kStringNameAt, 'y', 22); },
             dataFile, "invalid bson in object with _id: 0"},
        };
        int n = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const std::string collection = "c" + std::to_string(n++);
            if (c.create) {
                BSONObjBuilder create;
                create.append("create", collection);
                create.appendElements(fromjson(c.create));
                ASSERT_EQ(1.0, run(create.obj()).getField("ok").numberDouble());
            }
            insertDocuments(collection, c.create == twoExtents ? 4 : 3, c.stringBytes);
            damage("test." + collection, c.change);
            const unittest::EndsWithin deadline(std::string("the scans of '") + c.what + "'", std::chrono::seconds(120));
            for (const std::string& error : scanErrors(collection)) {
                EXPECT_NE(std::string::npos, error.find(c.file)) << error;
                EXPECT_NE(std::string::npos, error.find(c.reason)) << error;
            }
        }
        // The damage stays with its collection: another one is still read.
        insertDocuments("sound", 3);
        EXPECT_EQ(3, run("{count: 'sound', query: {s: {$exists: true}}}").getField("n").numberInt());
    });
}

// A document reached through an index, whose location a damaged index or
// file may have given, is checked as a scan checks its records and their
// documents before it is read: a find by _id, a range through the _id index and an update by _id
// answer the error naming the file and the damage, never the bytes past
// the record.
TEST_F(CollectionScanDamageTest, AFetchThroughAnIndexOfADamagedRecordAnswersAnErrorNamingTheFile) {
    unittest::expectInChild([&] {
        const std::string dataFile = (std::filesystem::path(storageGlobalParams.dbpath) / "test.0").string();
        const struct {
            const char* what;
            std::function<void(Extent&, Record&)> change;
            const char* reason;
        } cases[] = {
            {"document larger than its record",
             [](Extent&, Record& r) { *reinterpret_cast<int*>(r.data()) = 100000; },
             "a document of 100000 bytes does not fit its record"},
            {"document smaller than an empty one", [](Extent&, Record& r) { *reinterpret_cast<int*>(r.data()) = 2; },
             "a document of 2 bytes does not fit its record"},
            {"record longer than the file", [](Extent&, Record& r) { r.lengthWithHeaders() = 0x7ffffff0; },
             "a record of 2147483632 bytes does not fit the file"},
            {"record's extent offset inside the file header", [](Extent&, Record& r) { r.extentOfs() = 4; },
             "the record's extent offset 4 is not before the record"},
            {"string of a negative length", [](Extent&, Record& r) { storeStringLength(r, -100000); },
             "invalid bson in object with _id: 0"},
        };
        int n = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const std::string collection = "f" + std::to_string(n++);
            const std::string ns = "test." + collection;
            insertDocuments(collection, 3);
            damage(ns, c.change);
            DBDirectClient client(DirectPrivilege::kSession);
            std::vector<std::string> errors;
            for (const char* query : {"{_id: 0}", "{$query: {_id: {$gte: 0}}, $hint: {_id: 1}}"}) {
                const auto thrown = unittest::thrownException([&] {
                    const std::unique_ptr<DBClientCursor> cursor = client.query(ns, fromjson(query));
                    std::string error = "no error";
                    while (cursor && cursor->more()) {
                        const BSONObj doc = cursor->next();
                        if (doc.hasFieldNamed("$err"))
                            error = doc.getField("$err").str();
                    }
                    errors.push_back(error);
                });
                if (thrown)
                    errors.push_back(thrown->message);
            }
            const BSONObj updated = run(fromjson("{update: '" + collection + "', updates: [{q: {_id: 0}, u: {$set: {a: 1}}}]}"));
            errors.push_back(updated.getObjectField("writeErrors").getObjectField("0").getField("errmsg").str());
            for (const std::string& error : errors) {
                EXPECT_NE(std::string::npos, error.find(dataFile)) << error;
                EXPECT_NE(std::string::npos, error.find(c.reason)) << error;
            }
        }
        // A sound collection's documents are still read through its index.
        insertDocuments("sound", 3);
        DBDirectClient client(DirectPrivilege::kSession);
        EXPECT_EQ(1, client.findOne("test.sound", fromjson("{_id: 1}")).getField("_id").numberInt());
    });
}

// The last key of an index's only bucket, read from a damaged data file,
// lies below every other: each road that skips a key below its interval
// with a seek to the interval's start lands back on the bucket's first
// entry, and would hand out the same documents without end, across as many
// get-mores as the client asks for. A find with a range, with and without a
// hint, a count with a filter and a distinct answer the error naming the
// bucket's data file instead (the bucket's keys out of order, which the
// scans meet before they skip), and the process goes on.
TEST_F(CollectionScanDamageTest, AScanSkippingBackOverADamagedIndexAnswersAnErrorNamingTheFile) {
    unittest::expectInChild([&] {
        const std::string dataFile = (std::filesystem::path(storageGlobalParams.dbpath) / "test.0").string();
        const std::string ns = "test.skips";
        const BSONObj created = run("{createIndexes: 'skips', indexes: [{key: {n: 1}, name: 'n_1'}]}");
        ASSERT_EQ(1.0, created.getField("ok").numberDouble());
        DBDirectClient client(DirectPrivilege::kSession);
        for (int n : {5, 6, 7, 8, 9})
            client.insert(ns, BSONObjBuilder().append("_id", n).append("n", n).obj());
        {
            Lock::GlobalWrite lk;
            Client::Context ctx(ns);
            using Bucket = BtreeBucket<BtreeData_V1>;
            Bucket* root = Bucket::bucketForWrite(ctx.db()->getCollection(ns)->details()->idx(1).head);
            ASSERT_EQ(5, root->nKeys());
            ASSERT_TRUE(root->nextChild.isNull());
            const BtreeData_V1::KeyOwned below(BSONObjBuilder().append("", 3).obj());
            ASSERT_EQ(below.dataSize(), root->keySizeAt(4));
            std::memcpy(root->data + root->k(4).keyOffset, below.data(), below.dataSize());
        }
        const unittest::EndsWithin deadline("the scans of the damaged index", std::chrono::seconds(120));
        const char* const reason = "so its keys are out of order";
        std::vector<std::string> errors;
        for (const char* query : {"{n: {$gte: 5}}", "{$query: {n: {$gte: 5}}, $hint: {n: 1}}"})
            errors.push_back(drained([&] { return client.query(ns, fromjson(query)); }));
        errors.push_back(run("{count: 'skips', query: {n: {$gte: 5}, _id: {$gte: 0}}}").getField("errmsg").str());
        errors.push_back(run("{distinct: 'skips', key: 'n', query: {n: {$gte: 5}}}").getField("errmsg").str());
        for (const std::string& error : errors) {
            EXPECT_NE(std::string::npos, error.find(dataFile)) << error;
            EXPECT_NE(std::string::npos, error.find(reason)) << error;
        }
        // The damage stays with its index: a sound collection is still read
        // through its own.
        insertDocuments("sound", 3);
        EXPECT_EQ(2, client.count("test.sound", fromjson("{_id: {$gte: 1}}")));
    });
}

// One key of an index's only bucket, read from a damaged data file, is out
// of order with its neighbours: the last lowered below every other, or one
// lowered below the keys before it. Each road that scans the index, forward
// and backward (a find with a range, an $in that skips, a count and a
// distinct), would stop at the damaged key or skip past its neighbours and
// answer some of the documents alone; each answers the error naming the
// bucket's data file instead, and a sound collection with the same documents
// is still read through its own index.
TEST_F(CollectionScanDamageTest, AScanOverKeysOutOfOrderAnswersAnErrorNamingTheFile) {
    unittest::expectInChild([&] {
        const std::string dataFile = (std::filesystem::path(storageGlobalParams.dbpath) / "test.0").string();
        DBDirectClient client(DirectPrivilege::kSession);
        // The documents {_id: n, n: n} for n of 1 to 9, indexed on n.
        const auto create = [&](const std::string& collection) {
            const BSONObj created =
                run(fromjson("{createIndexes: '" + collection + "', indexes: [{key: {n: 1}, name: 'n_1'}]}"));
            ASSERT_EQ(1.0, created.getField("ok").numberDouble());
            for (int n = 1; n <= 9; ++n)
                client.insert("test." + collection, BSONObjBuilder().append("_id", n).append("n", n).obj());
        };
        // The ids a find answers in order, then its error.
        const auto found = [&](const std::string& collection, const char* query) {
            std::string answer;
            const auto thrown = unittest::thrownException([&] {
                const std::unique_ptr<DBClientCursor> cursor = client.query("test." + collection, fromjson(query));
                while (cursor && cursor->more()) {
                    const BSONObj doc = cursor->next();
                    answer += doc.hasFieldNamed("$err") ? doc.getField("$err").str()
                                                        : std::to_string(doc.getField("_id").numberInt());
                }
            });
            return thrown ? answer + thrown->message : answer;
        };
        const char* const finds[] = {
            "{$query: {n: {$gte: 2, $lte: 8}}, $hint: {n: 1}}",
            "{$query: {n: {$gte: 2, $lte: 8}}, $orderby: {n: -1}, $hint: {n: 1}}",
            "{$query: {n: {$in: [2, 3, 4, 5, 6, 7, 8]}}, $hint: {n: 1}}",
            "{$query: {n: {$in: [2, 3, 4, 5, 6, 7, 8]}}, $orderby: {n: -1}, $hint: {n: 1}}",
        };
        struct Shape {
            const char* what;
            int slot;
            int stored;
        };
        const Shape shapes[] = {
            {"the last key lowered", 8, 0},
            {"a later key lowered", 6, 0},
        };
        int collections = 0;
        for (const Shape& shape : shapes) {
            SCOPED_TRACE(shape.what);
            const std::string collection = "order" + std::to_string(collections++);
            create(collection);
            {
                Lock::GlobalWrite lk;
                Client::Context ctx("test." + collection);
                using Bucket = BtreeBucket<BtreeData_V1>;
                Bucket* root =
                    Bucket::bucketForWrite(ctx.db()->getCollection("test." + collection)->details()->idx(1).head);
                ASSERT_EQ(9, root->nKeys());
                const BtreeData_V1::KeyOwned stored(BSONObjBuilder().append("", shape.stored).obj());
                ASSERT_EQ(stored.dataSize(), root->keySizeAt(shape.slot));
                std::memcpy(root->data + root->k(shape.slot).keyOffset, stored.data(), stored.dataSize());
            }
            std::vector<std::string> errors;
            for (const char* query : finds)
                errors.push_back(found(collection, query));
            errors.push_back(
                run(BSONObjBuilder().append("count", collection).append("query", fromjson("{n: {$gte: 2, $lte: 8}}")).obj())
                    .getField("errmsg")
                    .str());
            errors.push_back(run(BSONObjBuilder().append("distinct", collection).append("key", "n").obj())
                                 .getField("errmsg")
                                 .str());
            for (const std::string& error : errors) {
                EXPECT_NE(std::string::npos, error.find(dataFile)) << error;
                EXPECT_NE(std::string::npos, error.find("so its keys are out of order")) << error;
            }
        }
        create("sound");
        const std::string expected[] = {"2345678", "8765432", "2345678", "8765432"};
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(expected[i], found("sound", finds[i]));
        EXPECT_EQ(7, client.count("test.sound", fromjson("{n: {$gte: 2, $lte: 8}}")));
    });
}

}  // namespace
}  // namespace telvo
