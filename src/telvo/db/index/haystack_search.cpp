/*
 * Answers a geoSearch request by finding the collection, picking its single haystack index,
 * checking the request's fields and passing them to the access method, which writes the reply.
 * Problems with the collection or index return false with errmsg, while malformed fields throw
 * user errors.
 */
#include "telvo/db/index/haystack_search.h"

#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/index/haystack_access_method.h"
#include "telvo/db/index_names.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

bool GeoHaystackSearchCommand::run(const std::string& dbname, const BSONObj& cmdObj, int, std::string& errmsg,
                                   BSONObjBuilder& result, bool) {
    const BSONElement collectionName = cmdObj.firstElement();
    Client::Context* context = cc().getContext();
    Database* db = context ? context->db() : nullptr;
    Collection* collection = nullptr;
    // Without a context there is no database, and the lookup is skipped like one for a name that
    // is not a string.
    if (db && collectionName.type() == String)
        collection = db->getCollection(dbname + "." + collectionName.str());
    if (!collection) {
        errmsg = "can't find ns";
        return false;
    }

    std::vector<const IndexDescriptor*> indexes;
    IndexCatalog* catalog = collection->getIndexCatalog();
    catalog->findIndexByType(IndexTypeNames::kGeoHaystack.toString(), indexes);
    if (indexes.empty()) {
        errmsg = "no geoSearch index";
        return false;
    }
    // The request has no field that names an index, so two candidates leave nothing to choose by.
    if (indexes.size() > 1) {
        errmsg = "more than 1 geosearch index";
        return false;
    }

    const BSONElement near = cmdObj.getField("near");
    uassert(13318, "near needs to be an array", near.isABSONObj());
    const BSONElement maxDistance = cmdObj.getField("maxDistance");
    uassert(13319, "maxDistance needs a number", maxDistance.isNumber());
    const BSONElement search = cmdObj.getField("search");
    // Unlike near, search may not be an array: its value is looked up by field name.
    uassert(13320, "search needs to be an object", search.type() == Object);
    const BSONElement limit = cmdObj.getField("limit");
    // A limit that is not a number, such as "2", counts as absent and gives 50. Zero returns
    // nothing, and -1 becomes 4294967295 in the unsigned cast below, in effect no limit.
    const int limitValue = limit.isNumber() ? limit.numberInt() : kDefaultLimit;

    // The cast relies on the index having been found by its haystack type.
    auto* haystack = static_cast<HaystackAccessMethod*>(catalog->getIndex(indexes[0]));
    haystack->searchCommand(near.embeddedObject(), maxDistance.numberDouble(), search.embeddedObject(), &result,
                            static_cast<unsigned>(limitValue));
    return true;
}

}  // namespace telvo
