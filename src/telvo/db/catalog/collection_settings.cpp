#include "telvo/db/catalog/collection_settings.h"

#include <memory>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/collection_iterator.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/in_place_number_writer.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/structure/catalog/index_details.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

void syncUserFlags(Database* db, StringData ns) {
    Collection* collection = db->getCollection(ns);
    Collection* catalog = db->getCollection(db->namespacesName());
    if (!collection || !catalog)
        return;
    const int flags = collection->details()->userFlags();
    std::unique_ptr<CollectionIterator> it(catalog->getIterator(DiskLoc(), false, 1));
    while (!it->isEOF()) {
        BSONObj entry;
        const DiskLoc loc = it->getNextWithDocument(&entry);
        const BSONElement name = entry.getField("name");
        if (name.type() != String || name.str() != ns)
            continue;
        BSONObjBuilder options;
        BSONObjIterator old(entry.getObjectField("options"));
        while (old.hasMore()) {
            const BSONElement e = old.next();
            if (e.fieldNameSlice() != "flags")
                options.append(e);
        }
        options.append("flags", flags);
        BSONObjBuilder updated;
        updated.append(name);
        updated.append("options", options.obj());
        uassertStatusOK(catalog->updateDocument(loc, updated.obj(), false).getStatus());
        return;
    }
}

void updateExpireAfterSeconds(Collection* collection, const IndexDescriptor* descriptor, long long newExpireSecs) {
    NamespaceDetails* details = collection->details();
    const int slot = details->_catalogFindIndexByName(descriptor->indexName());
    verify(slot >= 0);
    Database* db = collection->getDatabase();
    Collection* indexes = db->getCollection(db->indexesName());
    verify(indexes);
    const BSONObj spec = indexes->docFor(details->idx(slot).info);
    const BSONElement expire = spec.getField("expireAfterSeconds");
    verify(expire.isNumber());
    InPlaceNumberWriter writer(expire);
    if (expire.type() == NumberLong)
        writer.writeLong(newExpireSecs);
    else
        writer.writeNumber(static_cast<double>(newExpireSecs));
    const std::string ns = collection->ns();
    db->_clearCollectionCache(ns);
}

}  // namespace telvo
