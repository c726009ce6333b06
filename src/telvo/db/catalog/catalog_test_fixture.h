// DatabaseTest: a storage fixture whose data directory is filled through
// the namespace file and the extent code: collections whose documents lie in
// records of their own extents, and index slots with their spec documents
// written the way index creation leaves them. Databases opened in a test
// are closed again at its end. For tests only; one thread.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/database_holder.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/dur/dur.h"
#include "telvo/db/storage/extent.h"
#include "telvo/db/storage/extent_manager.h"
#include "telvo/db/storage/record.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/unittest/storage_fixture.h"

namespace telvo::unittest {

class DatabaseTest : public StorageTest {
protected:
    static constexpr int kExtentGranularity = 4096;

    void SetUp() override {
        StorageTest::SetUp();
        storageGlobalParams.lenForNewNsFiles = 1024 * 1024;
    }

    void TearDown() override {
        closeAll();
        StorageTest::TearDown();
    }

    // Closes every database open under the data directory.
    void closeAll() {
        Lock::GlobalWrite lk;
        BSONObjBuilder result;
        globalDatabaseHolder().closeAll(storageGlobalParams.dbpath, result, true);
    }

    // Makes the namespace when it is missing and appends one extent holding
    // the documents to its extent chain; answers their locations.
    std::vector<DiskLoc> appendDocuments(const std::string& ns, const std::vector<BSONObj>& docs) {
        Lock::GlobalWrite lk;
        Client::Context ctx(ns);
        Database* db = ctx.db();
        NamespaceIndex& ni = db->namespaceIndex();
        if (!ni.details(ns))
            ni.add_ns(ns, DiskLoc(), false);
        NamespaceDetails* details = ni.details(ns);
        std::vector<DiskLoc> locs;
        if (docs.empty())
            return locs;

        int length = Extent::HeaderSize;
        long long dataSize = 0;
        for (const BSONObj& doc : docs) {
            length += Record::HeaderSize + doc.objsize();
            dataSize += doc.objsize();
        }
        length = (length + kExtentGranularity - 1) / kExtentGranularity * kExtentGranularity;

        ExtentManager& em = db->getExtentManager();
        const DiskLoc extentLoc = em.getFile(0)->allocExtentArea(length);
        Extent* e = getDur().writing(em.getExtent(extentLoc, false));
        e->init(ns, length, extentLoc.a(), extentLoc.getOfs(), false);

        int ofs = extentLoc.getOfs() + Extent::HeaderSize;
        int prevOfs = -1;
        for (const BSONObj& doc : docs) {
            const DiskLoc loc(extentLoc.a(), ofs);
            const int recordLength = Record::HeaderSize + doc.objsize();
            Record* r = static_cast<Record*>(getDur().writingPtr(em.recordFor(loc), recordLength));
            r->lengthWithHeaders() = recordLength;
            r->extentOfs() = extentLoc.getOfs();
            r->prevOfs() = prevOfs;
            r->nextOfs() = -1;
            std::memcpy(r->data(), doc.bytes(), doc.objsize());
            if (prevOfs != -1)
                em.recordFor(DiskLoc(extentLoc.a(), prevOfs))->nextOfs() = ofs;
            locs.push_back(loc);
            prevOfs = ofs;
            ofs += recordLength;
        }
        e->firstRecord = locs.front();
        e->lastRecord = locs.back();

        if (details->firstExtent().isNull()) {
            details->setFirstExtent(extentLoc);
        } else {
            Extent* last = getDur().writing(em.getExtent(details->lastExtent()));
            last->xnext = extentLoc;
            e->xprev = details->lastExtent();
        }
        details->setLastExtent(extentLoc);
        details->incrementStats(dataSize, static_cast<long long>(docs.size()));
        db->_clearCollectionCache(ns);
        return locs;
    }

    // Records an index the way index creation leaves it on disk:
    // its spec document in "<db>.system.indexes", its index namespace and an
    // index slot pointing at the spec (no root bucket yet).
    // With unfinished, the slot is left as a build in progress.
    void addIndexSlot(const std::string& ns,
                      const BSONObj& key,
                      const std::string& name,
                      const BSONObj& extraSpecFields = BSONObj(),
                      bool unfinished = false) {
        const std::string dbname = ns.substr(0, ns.find('.'));
        BSONObjBuilder spec;
        if (!extraSpecFields.hasFieldNamed("v"))
            spec.append("v", 1);
        spec.append("key", key);
        spec.append("name", name);
        spec.append("ns", ns);
        BSONObjIterator extra(extraSpecFields);
        while (extra.hasMore())
            spec.append(extra.next());
        const DiskLoc specLoc = appendDocuments(dbname + ".system.indexes", {spec.obj()}).front();

        Lock::GlobalWrite lk;
        Client::Context ctx(ns);
        Database* db = ctx.db();
        db->namespaceIndex().add_ns(ns + ".$" + name, DiskLoc(), false);
        NamespaceDetails* details = db->namespaceIndex().details(ns);
        IndexDetails* slot = getDur().writing(&details->nextIndexSlot(ns, db->namespaceIndex()));
        slot->info = specLoc;
        slot->head = DiskLoc();
        // The counts of finished indexes and of builds in progress, stored at
        // offsets 188 and 416 of the entry.
        constexpr int kNIndexesOffset = 188;
        constexpr int kIndexBuildsInProgressOffset = 416;
        int* count = reinterpret_cast<int*>(reinterpret_cast<char*>(details) +
                                            (unfinished ? kIndexBuildsInProgressOffset : kNIndexesOffset));
        *getDur().writing(count) += 1;
        db->_clearCollectionCache(ns);
    }

    static BSONObj idDocument(int id) {
        BSONObjBuilder b;
        b.append("_id", id);
        return b.obj();
    }
};

}  // namespace telvo::unittest
