#include "telvo/db/catalog/create_collection.h"

#include <algorithm>
#include <climits>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/write_listeners.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/dur/dur.h"
#include "telvo/db/namespace_string.h"
#include "telvo/db/storage/extent.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// The default space is the first extent sized for 128-byte records.
constexpr int kDefaultRecordSize = 128;
constexpr long long kSizeGranularity = 256;
constexpr long long kMinExtentRequest = 4096;

StringData collectionPartOf(StringData ns) {
    const auto dot = ns.find('.');
    return dot == StringData::npos ? StringData() : ns.substr(dot + 1);
}

long long roundUpToSizeGranularity(long long size) {
    // A size near the 64-bit limit cannot round up; it asks for all the
    // space there is either way.
    if (size > LLONG_MAX - (kSizeGranularity - 1))
        return LLONG_MAX & ~(kSizeGranularity - 1);
    return (size + kSizeGranularity - 1) & ~(kSizeGranularity - 1);
}

// The bytes to allocate at creation: the options' "size" when it is
// a number, at least 4096, else the default.
long long requestedSize(const BSONObj& options) {
    const BSONElement e = options.getField("size");
    if (!e.isNumber())
        return Extent::initialSize(kDefaultRecordSize);
    const long long size = e.numberLong();
    uassert(10083, "create collection invalid size spec", size >= 0);
    return std::max(roundUpToSizeGranularity(size), kMinExtentRequest);
}

// The capped document limit to record; 0 records none.
long long requestedMaxDocs(const BSONObj& options, bool capped) {
    const BSONElement e = options.getField("max");
    if (!capped || !e.isNumber())
        return 0;
    long long max = e.numberLong();
    uassert(16495, "max in a capped collection has to be < 2^31 or not set",
            NamespaceDetails::isValidMaxCappedDocs(&max));
    return max;
}

void allocateInitialExtents(Collection* collection, const BSONObj& options, long long size) {
    const BSONElement nExtents = options.getField("$nExtents");
    if (nExtents.type() == Array) {
        BSONObjIterator it(nExtents.embeddedObject());
        while (it.hasMore())
            collection->increaseStorageSize(it.next().numberInt(), false);
        return;
    }
    if (!nExtents.isNumber() || nExtents.numberInt() < 1) {
        // An extent from the free list may be larger or smaller than asked:
        // what counts is the length received.
        while (size > 0) {
            const long long wanted = std::max(std::min(size, static_cast<long long>(Extent::maxSize())),
                                              kMinExtentRequest);
            const int extentSize = static_cast<int>(wanted & ~(kSizeGranularity - 1));
            const Extent* e = collection->increaseStorageSize(extentSize, true);
            size -= e->length;
        }
        return;
    }
    verify(size <= 0x7fffffff);
    const int n = nExtents.numberInt();
    for (int i = 0; i < n; ++i)
        collection->increaseStorageSize(static_cast<int>(size), false);
}

}  // namespace

bool _createCollectionWithOptions(const std::string& ns,
                                  const BSONObj& options,
                                  std::string& errmsg,
                                  bool* createDefaultIndexes) {
    LOG(1) << "create collection " << ns << ' ' << options;

    Database* db = cc().getContext()->db();
    if (db->getCollection(ns)) {
        errmsg = "collection already exists";
        return false;
    }

    const long long size = requestedSize(options);
    const bool capped = options.getField("capped").trueValue();
    const long long maxDocs = requestedMaxDocs(options, capped);

    Collection* collection = db->createCollection(ns, capped, &options, false);
    verify(collection);

    allocateInitialExtents(collection, options, size);

    NamespaceDetails* d = db->namespaceIndex().details(ns);
    verify(d);

    // autoIndexId decides when given; capped collections of "local" (the
    // oplogs and other unreplicated rings) get none by default.
    bool ensureIdIndex = true;
    if (options.hasFieldNamed("autoIndexId"))
        ensureIdIndex = options.getField("autoIndexId").trueValue();
    else if (capped && db->name() == "local")
        ensureIdIndex = false;
    if (ensureIdIndex) {
        if (createDefaultIndexes)
            *createDefaultIndexes = true;
        else
            ensureIdIndexForNewCollection(collection);
    }

    if (maxDocs > 0) {
        // The entry was added at the start of this creation, but a journal
        // commit may have happened since: the limit is declared anew.
        getDur().writingPtr(d, sizeof(NamespaceDetails));
        d->setMaxCappedDocs(maxDocs);
    }
    return true;
}

bool createCollectionWithOptions(const std::string& ns,
                                 const BSONObj& options,
                                 std::string& errmsg,
                                 bool logForReplication,
                                 bool* createDefaultIndexes) {
    const bool isOplog = ns == "local.oplog.rs" || ns == "local.oplog.$main";
    const bool hasDot = ns.find('.') != std::string::npos;
    massert(10356, "invalid ns: " + ns, isOplog || (hasDot && NamespaceString::isValidCollectionName(collectionPartOf(ns))));

    const bool ok = _createCollectionWithOptions(ns, options, errmsg, createDefaultIndexes);
    if (ok && logForReplication) {
        BSONObj command = options;
        if (!options.hasFieldNamed("create")) {
            BSONObjBuilder b;
            b.append("create", collectionPartOf(ns));
            b.appendElements(options);
            command = b.obj();
        }
        const std::string commandNs = nsToDatabaseSubstring(ns).toString() + ".$cmd";
        logOp(WriteOpType::kCommand, commandNs.c_str(), command);
    }
    return ok;
}

void ensureIdIndexForNewCollection(Collection* collection) {
    const std::string& ns = collection->ns();
    if (collectionPartOf(ns).startsWith("system.") && !isLegalClientSystemNamespace(ns, true))
        return;
    uassertStatusOK(collection->getIndexCatalog()->ensureHaveIdIndex());
}

}  // namespace telvo
