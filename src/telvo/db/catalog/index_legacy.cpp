/*
 * Applies what depends on the index type around a build: the spec is adjusted before it is stored,
 * and a finished text index changes how its collection sizes records. That change is made in the
 * collection's details first; syncUserFlags then carries it into the namespaces entry, which it
 * replaces as a whole document.
 */
#include "telvo/db/catalog/index_legacy.h"

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/system_collection_scan.h"
#include "telvo/db/fts/fts_spec.h"
#include "telvo/db/index/hash_access_method.h"
#include "telvo/db/index_names.h"
#include "telvo/db/structure/catalog/namespace_details.h"

namespace telvo {

BSONObj adjustSpecForType(const BSONObj& spec) {
    if (IndexTypeNames::pluginNameFor(spec.getObjectField("key")) != IndexTypeNames::kText)
        return spec;
    return fts::FTSSpec::fixSpec(spec);
}

BSONObj missingFieldValue(Collection* collection, const BSONObj& spec) {
    const BSONObj keyPattern = spec.getObjectField("key");
    const std::string typeName = collection ? collection->getIndexCatalog()->accessMethodNameFor(keyPattern)
                                            : IndexTypeNames::pluginNameFor(keyPattern);
    BSONObjBuilder null;
    null.appendNull("");
    const BSONObj nullKey = null.obj();
    if (typeName != IndexTypeNames::kHashed)
        return nullKey;
    BSONObjBuilder hashed;
    // nullKey is a named local because its first element points into its bytes. A seed of 7.9 is
    // cut to 7.
    hashed.append("", HashAccessMethod::makeSingleHash(nullKey.firstElement(), spec.getField("seed").numberInt(),
                                                       spec.getField("hashVersion").numberInt()));
    return hashed.obj();
}

void syncUserFlags(Collection* collection) {
    Database* const database = collection->getDatabase();
    Collection* const catalog = database->getCollection(database->namespacesName());
    if (!catalog)
        return;
    BSONObjBuilder nameIs;
    nameIs.append("name", collection->ns());
    const BSONObj equalities = nameIs.obj();
    const BSONObj oldEntry = findFirstDocumentWhere(catalog, equalities);
    if (oldEntry.isEmpty())
        return;

    const int flags = collection->details()->userFlags();
    BSONObjBuilder entry;
    for (BSONObjIterator it(oldEntry); it.hasMore();) {
        const BSONElement field = it.next();
        if (field.fieldNameSlice() != "options")
            entry.append(field);
    }
    // Writes into the buffer of entry, so done() has to close it before entry.obj(). The old flags
    // are skipped and the new ones appended last: {flags: 0, capped: true} becomes {capped: true,
    // flags: 1} when the user flags are 1.
    BSONObjBuilder options(entry.subobjStart("options"));
    for (BSONObjIterator it(oldEntry.getObjectField("options")); it.hasMore();) {
        const BSONElement field = it.next();
        if (field.fieldNameSlice() != "flags")
            options.append(field);
    }
    options.append("flags", flags);
    options.done();
    const BSONObj newEntry = entry.obj();

    // The old entry goes only after newEntry has copied its fields, because oldEntry may point at
    // the record being deleted.
    deleteDocumentsWhere(catalog, equalities);
    uassertStatusOK(catalog->insertDocument(newEntry, false).getStatus());
}

void afterIndexBuilt(Collection* collection, const BSONObj& keyPattern) {
    // Asks the catalog and not the key pattern alone: a text pattern that is maintained as a plain
    // B-tree changes nothing here.
    if (collection->getIndexCatalog()->accessMethodNameFor(keyPattern) != IndexTypeNames::kText)
        return;
    // Text documents change size often; power-of-two records let them
    // grow in place.
    if (collection->details()->setUserFlag(NamespaceDetails::Flag_UsePowerOf2Sizes))
        syncUserFlags(collection);
}

}  // namespace telvo
