// collMod: changes settings of an existing collection, the power-of-2
// record allocation flag and the expiry of a time-to-live index, each
// option of the request on its own. Every change made is reported as its
// old and new value; a failing option leaves the earlier changes in place.
// Runs under the database write lock the dispatcher takes, which also logs
// a successful run to the oplog.
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/collection_settings.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/commands/commands.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace {

class CollectionModCommand final : public Command {
public:
    CollectionModCommand() : Command("collMod", {.lock = LockType::kWrite, .logTheOp = true}) {}
    void help(std::ostream& help) const override {
        help << "Sets collection options.\n"
                "Example: { collMod: 'foo', usePowerOf2Sizes:true }\n"
                "Example: { collMod: 'foo', index: {keyPattern: {a: 1}, expireAfterSeconds: 600} }";
    }
    // The same single action covers every option, whatever the request goes on to change.
    void addRequiredPrivileges(const std::string& dbname, const BSONObj& cmdObj,
                               std::vector<Privilege>* out) override {
        out->push_back(Privilege(parseResourcePattern(dbname, cmdObj), ActionType::collMod));
    }
    bool run(const std::string& dbname, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override {
        // A first field that is no string names the namespace "<db>.",
        // which no collection has.
        const BSONElement first = cmdObj.firstElement();
        // In database test, {collMod: 'c'} gives "test.c", while {collMod: 5} gives "test." and
        // ends in "ns does not exist".
        const std::string ns = dbname + "." + (first.type() == String ? first.str() : std::string());
        Client::Context ctx(ns);
        Database* db = ctx.db();
        if (!db->getCollection(ns)) {
            errmsg = "ns does not exist";
            return false;
        }
        bool ok = true;
        // Records a failure without leaving the loop: later options are still applied, a later
        // failure replaces the message, and ok never returns to true.
        const auto fail = [&](const std::string& message) {
            errmsg = message;
            ok = false;
        };
        BSONObjIterator fields(cmdObj);
        while (fields.hasMore()) {
            const BSONElement e = fields.next();
            const StringData name = e.fieldNameSlice();
            // An earlier option may have reloaded the collection's catalog.
            Collection* collection = db->getCollection(ns);
            // The loop starts at the request's first field, so the command's own name comes by
            // here and must not count as an unknown option.
            if (name == "collMod" || name == "maxTimeMS")
                continue;
            if (name == "usePowerOf2Sizes") {
                NamespaceDetails* details = collection->details();
                const bool oldValue = details->isUserFlagSet(NamespaceDetails::Flag_UsePowerOf2Sizes);
                const bool newValue = e.trueValue();
                // Asking for the value already in force writes nothing, neither to the catalog nor
                // to the reply.
                if (oldValue != newValue) {
                    result.append("usePowerOf2Sizes_old", oldValue);
                    if (newValue)
                        details->setUserFlag(NamespaceDetails::Flag_UsePowerOf2Sizes);
                    else
                        details->clearUserFlag(NamespaceDetails::Flag_UsePowerOf2Sizes);
                    // The collection's catalog document repeats the flags, so it is brought into
                    // line once the flag has changed. Neither collection nor details is used after
                    // this call.
                    syncUserFlags(db, ns);
                    result.append("usePowerOf2Sizes_new", newValue);
                }
                continue;
            }
            if (name == "index") {
                // Unlike the failures below, this one throws, so the options after it are not
                // looked at.
                if (e.type() != Object)
                    uassertFailed(10065, "invalid parameter: expected an object (" + name.toString() + ")");
                const BSONObj indexObj = e.embeddedObject();
                const BSONObj keyPattern = indexObj.getObjectField("keyPattern");
                // A missing keyPattern and an empty one both end up here.
                if (keyPattern.isEmpty()) {
                    fail("no keyPattern specified");
                    continue;
                }
                const BSONElement newExpire = indexObj.getField("expireAfterSeconds");
                if (newExpire.eoo()) {
                    fail("no expireAfterSeconds field");
                    continue;
                }
                if (!newExpire.isNumber()) {
                    fail("expireAfterSeconds field must be a number");
                    continue;
                }
                // The index is looked up by its key pattern; its name plays no part.
                const IndexDescriptor* index = collection->getIndexCatalog()->findIndexByKeyPattern(keyPattern);
                if (!index) {
                    fail("cannot find index " + keyPattern.toString() + " for ns " + ns);
                    continue;
                }
                const BSONElement oldExpire = index->infoObj().getField("expireAfterSeconds");
                // Only an index that already has an expiry can be given another one; collMod does
                // not turn a plain index into a time-to-live index.
                if (oldExpire.eoo()) {
                    fail("no expireAfterSeconds field to update");
                    continue;
                }
                if (!oldExpire.isNumber()) {
                    fail("existing expireAfterSeconds field is not a number");
                    continue;
                }
                // The field name is left out of the comparison and numbers compare by value, so a
                // stored 3600 equals a requested 3600.0 and nothing is written.
                if (oldExpire.woCompare(newExpire, false) != 0) {
                    // The old value goes into the reply before the update, because oldExpire was
                    // read from the spec of the index about to change.
                    result.appendAs(oldExpire, "expireAfterSeconds_old");
                    // numberLong drops the fraction: a request for 3600.7 stores 3600, while the
                    // reply repeats 3600.7 as it was given.
                    updateExpireAfterSeconds(collection, index, newExpire.numberLong());
                    result.appendAs(newExpire, "expireAfterSeconds_new");
                }
                continue;
            }
            // Each branch above ends in continue, so only names that none of them handles get this
            // far.
            fail("unknown option to collMod: " + name.toString());
        }
        // On false the reply still carries the old and new values of the options that did succeed.
        return ok;
    }
} collectionModCommand;

}  // namespace
}  // namespace telvo
