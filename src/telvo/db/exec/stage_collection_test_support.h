// StageCollectionTest: a database fixture for stages that read real
// collections. Each test holds the global write lock and a context on
// "test.c" for its body; the collection is made on first use through the
// catalog (with its _id index), and documents and indexes go in through the
// collection's own insert and index creation, so index entries, extents and
// record locations are exactly what the server leaves. For tests only; one
// thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/catalog_test_fixture.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/exec/plan_stage.h"
#include "telvo/db/exec/working_set.h"

namespace telvo::unittest {

class StageCollectionTest : public DatabaseTest {
protected:
    static constexpr const char* kNs = "test.c";

    void SetUp() override {
        DatabaseTest::SetUp();
        _lock = std::make_unique<Lock::GlobalWrite>();
        _ctx = std::make_unique<Client::Context>(kNs);
    }
    void TearDown() override {
        _ctx.reset();
        _lock.reset();
        DatabaseTest::TearDown();
    }

    Database* db() {
        return _ctx->db();
    }

    // The collection, created (with its _id index) on first use.
    Collection* collection() {
        Collection* c = db()->getCollection(kNs);
        if (!c)
            c = db()->createCollection(kNs);
        EXPECT_NE(c, nullptr);
        return c;
    }

    // Inserts doc through the collection, maintaining every index.
    DiskLoc insert(const BSONObj& doc) {
        StatusWith<DiskLoc> loc = collection()->insertDocument(doc, true);
        EXPECT_TRUE(loc.isOK()) << loc.getStatus().toString();
        return loc.isOK() ? loc.getValue() : DiskLoc();
    }
    std::vector<DiskLoc> insert(const std::vector<BSONObj>& docs) {
        std::vector<DiskLoc> locs;
        for (const BSONObj& doc : docs)
            locs.push_back(insert(doc));
        return locs;
    }

    // Creates the index named name (or the key pattern's default name) on
    // keyPattern, with any further spec fields, and answers its descriptor.
    const IndexDescriptor* addIndex(const BSONObj& keyPattern, const BSONObj& extraSpecFields = BSONObj()) {
        BSONObjBuilder spec;
        spec.append("key", keyPattern);
        spec.append("ns", kNs);
        if (!extraSpecFields.hasFieldNamed("name"))
            spec.append("name", defaultIndexName(keyPattern));
        spec.appendElements(extraSpecFields);
        IndexCatalog* catalog = collection()->getIndexCatalog();
        const Status status = catalog->createIndex(spec.obj(), false, false);
        EXPECT_TRUE(status.isOK()) << status.toString();
        return catalog->findIndexByKeyPattern(keyPattern);
    }

    // Works stage to its end (at most maxWorks calls), answering the
    // documents of its ADVANCED members in order and freeing the members.
    // Any answer but ADVANCED, NEED_TIME and IS_EOF fails the test.
    static std::vector<BSONObj> drain(PlanStage* stage, WorkingSet* ws, int maxWorks = 100000) {
        std::vector<BSONObj> docs;
        for (int i = 0; i < maxWorks; ++i) {
            WorkingSetID id = WorkingSet::INVALID_ID;
            const PlanStage::StageState state = stage->work(&id);
            if (state == PlanStage::IS_EOF)
                return docs;
            if (state == PlanStage::ADVANCED) {
                docs.push_back(ws->get(id)->obj.getOwned());
                ws->free(id);
                continue;
            }
            EXPECT_EQ(state, PlanStage::NEED_TIME) << "answer " << i;
            if (state != PlanStage::NEED_TIME)
                return docs;
        }
        ADD_FAILURE() << "the stage did not finish in " << maxWorks << " works";
        return docs;
    }

private:
    static std::string defaultIndexName(const BSONObj& keyPattern) {
        std::string name;
        BSONObjIterator it(keyPattern);
        while (it.hasMore()) {
            const BSONElement e = it.next();
            if (!name.empty())
                name += '_';
            name += e.fieldName();
            name += '_';
            name += e.type() == String ? e.str() : std::to_string(e.numberInt());
        }
        return name;
    }

    std::unique_ptr<Lock::GlobalWrite> _lock;
    std::unique_ptr<Client::Context> _ctx;
};

}  // namespace telvo::unittest
