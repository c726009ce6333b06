// CollectionScanTest: a catalog fixture that holds the global write lock and
// a context on database "test" for the whole test, makes collections from
// create specifications, inserts numbered documents and reads the numbers
// back in iteration order. For tests only; one thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/catalog_test_fixture.h"
#include "telvo/db/catalog/create_collection.h"
#include "telvo/db/catalog/collection_iterator.h"

namespace telvo::unittest {

// A create specification built field by field.
class Spec {
public:
    template <class T>
    Spec& a(StringData name, const T& value) {
        _b.append(name, value);
        return *this;
    }
    Spec& sizes(StringData name, const std::vector<int>& values) {
        BSONArrayBuilder array;
        for (int v : values)
            array.append(v);
        _b.appendArray(name, array.arr());
        return *this;
    }
    BSONObj obj() {
        return _b.obj();
    }

private:
    BSONObjBuilder _b;
};

class CollectionScanTest : public DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        _lock = std::make_unique<Lock::GlobalWrite>();
        _ctx = std::make_unique<Client::Context>("test.unused");
    }
    void TearDown() override {
        _ctx.reset();
        _lock.reset();
        DatabaseTest::TearDown();
    }

    Database* db() const {
        return _ctx->db();
    }

    // The collection made from spec, in a context on its own database; the
    // test fails when creation refuses.
    Collection* create(const std::string& ns, const BSONObj& spec) {
        Client::Context ctx(ns);
        std::string errmsg;
        EXPECT_TRUE(createCollectionWithOptions(ns, spec, errmsg, false)) << errmsg;
        return ctx.db()->getCollection(ns);
    }

    // A collection without an _id index whose extents have the given
    // lengths.
    Collection* createWithExtents(const std::string& ns,
                                  const std::vector<int>& extentSizes,
                                  bool capped,
                                  long long max = 0) {
        Spec spec;
        spec.a("capped", capped).a("autoIndexId", false).sizes("$nExtents", extentSizes);
        if (max != 0)
            spec.a("max", max);
        return create(ns, spec.obj());
    }
    Collection* createCapped(const std::string& ns, const std::vector<int>& extentSizes, long long max = 0) {
        return createWithExtents(ns, extentSizes, true, max);
    }

    // {_id: id, s: <padding>} of exactly size bytes (at least 22).
    static BSONObj numbered(int id, int size) {
        constexpr int kOverhead = 22;  // the document with an empty text
        BSONObjBuilder b;
        b.append("_id", id);
        b.append("s", std::string(size - kOverhead, 'x'));
        BSONObj doc = b.obj();
        EXPECT_EQ(doc.objsize(), size);
        return doc;
    }

    static DiskLoc insert(Collection* collection, int id, int size) {
        const StatusWith<DiskLoc> loc = collection->insertDocument(numbered(id, size), false);
        EXPECT_TRUE(loc.isOK()) << loc.getStatus().toString();
        return loc.isOK() ? loc.getValue() : DiskLoc();
    }

    // The _id values in the order an iterator returns them.
    static std::vector<int> ids(Collection* collection, int direction, const DiskLoc& start = DiskLoc()) {
        std::unique_ptr<CollectionIterator> it(collection->getIterator(start, false, direction));
        std::vector<int> result;
        while (!it->isEOF())
            result.push_back(collection->docFor(it->getNext()).getField("_id").numberInt());
        return result;
    }

    static std::vector<int> range(int first, int last) {
        std::vector<int> result;
        for (int i = first; first <= last ? i <= last : i >= last; i += first <= last ? 1 : -1)
            result.push_back(i);
        return result;
    }

    // The collection's extents in chain order.
    static std::vector<DiskLoc> extents(Collection* collection) {
        std::vector<DiskLoc> result;
        for (DiskLoc e = collection->details()->firstExtent(); !e.isNull(); e = e.ext()->xnext)
            result.push_back(e);
        return result;
    }

    static int capExtentIndex(Collection* collection) {
        const std::vector<DiskLoc> all = extents(collection);
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i] == collection->details()->capExtent())
                return static_cast<int>(i);
        }
        return -1;
    }

private:
    std::unique_ptr<Lock::GlobalWrite> _lock;
    std::unique_ptr<Client::Context> _ctx;
};

}  // namespace telvo::unittest
