// CatalogTest: a storage fixture with an open namespace index for database
// "test", the global write lock held, and an extent manager whose data file
// 0 takes documents, reachable through DiskLoc as the current database's.
// For tests only; one thread.
#pragma once

#include <memory>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/dur/dur.h"
#include "telvo/db/storage/extent.h"
#include "telvo/db/storage/extent_manager.h"
#include "telvo/db/storage/record.h"
#include "telvo/db/structure/catalog/namespace_index.h"
#include "telvo/unittest/storage_fixture.h"

namespace telvo::unittest {

class CatalogTest : public StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        storageGlobalParams.lenForNewNsFiles = 1024 * 1024;
        _lock = std::make_unique<Lock::GlobalWrite>();
        index = std::make_unique<NamespaceIndex>(dir.path().string(), "test");
        index->init();
        extents = std::make_unique<ExtentManager>("test", dir.path().string(), false);
        current() = extents.get();
        _savedLookup = currentExtentManagerLookup();
        setCurrentExtentManagerLookup([] { return current(); });
    }
    void TearDown() override {
        // The catalog's own lookup, when linked in, serves later tests.
        setCurrentExtentManagerLookup(_savedLookup);
        current() = nullptr;
        extents.reset();
        index.reset();
        _lock.reset();
        StorageTest::TearDown();
    }

    // Stores a document as a record of its own and answers its location.
    DiskLoc insertDocument(const BSONObj& doc) {
        const int length = Record::HeaderSize + doc.objsize();
        DataFile* df = extents->getFile(0);
        const DiskLoc extentLoc = df->allocExtentArea(Extent::MinSize);
        Extent* e = extents->getExtent(extentLoc, false);
        getDur().writing(e)->init("test.system.indexes", Extent::MinSize, extentLoc.a(), extentLoc.getOfs(), false);
        const DiskLoc loc(extentLoc.a(), extentLoc.getOfs() + Extent::HeaderSize);
        Record* r = extents->recordFor(loc);
        r->lengthWithHeaders() = length;
        r->extentOfs() = extentLoc.getOfs();
        r->nextOfs() = -1;
        r->prevOfs() = -1;
        std::memcpy(r->data(), doc.bytes(), doc.objsize());
        e->firstRecord = e->lastRecord = loc;
        return loc;
    }

    std::unique_ptr<NamespaceIndex> index;
    std::unique_ptr<ExtentManager> extents;

private:
    static ExtentManager*& current() {
        static ExtentManager* manager = nullptr;
        return manager;
    }
    std::unique_ptr<Lock::GlobalWrite> _lock;
    CurrentExtentManagerLookup _savedLookup = nullptr;
};

}  // namespace telvo::unittest
