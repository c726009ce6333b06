// UpdateTest: runs update requests against the collection of a
// StageCollectionTest, with a lifecycle over the target namespace unless a
// test asks for none, and keeps the last run's statistics. The modifier
// table is built first. For tests only;
// one thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/db/catalog/collection_iterator.h"
#include "telvo/db/exec/stage_collection_test_support.h"
#include "telvo/db/namespace_string.h"
#include "telvo/db/operation/op_debug.h"
#include "telvo/db/ops/update.h"
#include "telvo/db/ops/update_driver.h"
#include "telvo/db/query/canonical_query.h"
#include "telvo/db/ops/modifier_table.h"
#include "telvo/db/ops/update_lifecycle.h"

namespace telvo::unittest {

// The request's flags; the namespace is the fixture's unless given.
struct UpdateFlags {
    bool upsert = false;
    bool multi = false;
    bool callLogOp = false;
    bool god = false;
    bool withLifecycle = true;
    const char* ns = "test.c";
};

class UpdateTest : public StageCollectionTest {
protected:
    using Flags = UpdateFlags;

    // The modifier table is a start-up initializer's, which tests do not run.
    void SetUp() override {
        StageCollectionTest::SetUp();
        ASSERT_TRUE(modifiertable::buildModifierTable(nullptr).isOK());
    }

    // One update through the top-level entry; the statistics land in debug.
    UpdateResult run(const BSONObj& query, const BSONObj& updates, const Flags& flags) {
        return withRequest(query, updates, flags, [this](const UpdateRequest& request) {
            return update(request, &debug);
        });
    }

    // The same through the entry that takes a parsed driver and a canonical
    // query (may be null), which the run takes over.
    UpdateResult runParsed(const BSONObj& query, const BSONObj& updates, const Flags& flags,
                           CanonicalQuery* canonicalQuery) {
        std::unique_ptr<CanonicalQuery> owned(canonicalQuery);
        return withRequest(query, updates, flags, [&](const UpdateRequest& request) {
            UpdateDriver::Options opts;
            opts.multi = request.multi;
            opts.upsert = request.upsert;
            opts.logOp = request.callLogOp;
            UpdateDriver driver(opts);
            const Status parsed = driver.parse(request.updates);
            EXPECT_TRUE(parsed.isOK()) << parsed.toString();
            return update(request, &debug, &driver, owned.release());
        });
    }

    // The same through the entry that keeps the parsed update document in
    // drivers for the next run.
    UpdateResult runCached(const BSONObj& query, const BSONObj& updates, const Flags& flags,
                           UpdateDriverCache* drivers) {
        return withRequest(query, updates, flags, [&](const UpdateRequest& request) {
            return update(request, &debug, drivers);
        });
    }

    UpdateResult run(const char* query, const char* updates, const Flags& flags = {}) {
        return run(fromjson(query), fromjson(updates), flags);
    }

    // Every document of the collection ns of the current context's
    // database, in natural order.
    std::vector<BSONObj> documents(const char* ns = kNs) {
        std::vector<BSONObj> docs;
        Collection* c = cc().getContext()->db()->getCollection(ns);
        if (!c)
            return docs;
        std::unique_ptr<CollectionIterator> it(c->getIterator(DiskLoc(), false, 1));
        while (!it->isEOF())
            docs.push_back(c->docFor(it->getNext()).getOwned());
        return docs;
    }

    std::string documentsText(const char* ns = kNs) {
        std::string text;
        for (const BSONObj& doc : documents(ns))
            text += doc.toString() + ' ';
        return text;
    }

    OpDebug debug;

private:
    template <class Run>
    UpdateResult withRequest(const BSONObj& query, const BSONObj& updates, const Flags& flags, Run runRequest) {
        const NamespaceString nsString(flags.ns);
        UpdateLifecycleImpl lifecycle(false, nsString);
        UpdateRequest request(nsString);
        request.query = query;
        request.updates = updates;
        request.upsert = flags.upsert;
        request.multi = flags.multi;
        request.callLogOp = flags.callLogOp;
        request.god = flags.god;
        request.lifecycle = flags.withLifecycle ? &lifecycle : nullptr;
        debug.reset();
        return runRequest(request);
    }
};

}  // namespace telvo::unittest
