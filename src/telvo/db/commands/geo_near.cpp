/*
 * Turns a geoNear request into a query on the collection's geo index, reads the runner and writes
 * results and statistics into the reply. run() finds the collection, then the index, and only then
 * checks most arguments, because some checks depend on the index's kind; query, runner, results
 * and statistics follow in that order. Failures leave in two ways: false with errmsg, or a uassert
 * error with a code for arguments of a wrong type or range. A request's state is kept in locals,
 * so concurrent calls share nothing through the command object.
 */
#include "telvo/db/commands/geo_near.h"

#include <cmath>
#include <limits>
#include <memory>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/auth/action_set.h"
#include "telvo/db/auth/privilege.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/catalog/runner.h"
#include "telvo/db/geo/geo_s2_module.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/query/canonical_query.h"
#include "telvo/db/query/type_explain.h"
#include "telvo/db/runner/get_runner.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/logger/log.h"

namespace telvo {

namespace {

// Constructed during static initialization, which runs the Command constructor with the name
// "geoNear".
Geo2dFindNearCmd geo2dFindNearCmd;

// The first field of keyPattern whose value is the string type.
bool geoFieldOf(const BSONObj& keyPattern, const std::string& type, std::string* fieldOut) {
    // For {kind: 1, loc: '2dsphere'} the number under kind is passed over and loc is returned. The
    // type is tested before str(), since key patterns mix strings with numbers. fieldOut is
    // written only on success.
    BSONObjIterator it(keyPattern);
    while (it.hasMore()) {
        const BSONElement e = it.next();
        if (e.type() == String && e.str() == type) {
            *fieldOut = e.fieldName();
            return true;
        }
    }
    return false;
}

// A number of the request as a 32-bit integer: a double truncated, a
// 64-bit integer by its low 32 bits.
int requestInt(const BSONElement& e) {
    // 2.9 becomes 2, and the 64-bit 4294967301 (2^32 + 5) becomes 5. Range checks by the caller
    // therefore see the converted value, not the one sent.
    if (e.type() == NumberDouble)
        return truncateDoubleToInt(e.numberDouble());
    return static_cast<int>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(e.numberLong())));
}

}  // namespace

Geo2dFindNearCmd::Geo2dFindNearCmd()
    : Command("geoNear", {.lock = LockType::kRead, .slaveOk = true, .slaveOverrideOk = true}) {}

void Geo2dFindNearCmd::help(std::ostream& help) const {
    help << "http://dochub.telvo.org/core/geo#geoNear";
}

void Geo2dFindNearCmd::addRequiredPrivileges(const std::string& dbname, const BSONObj& cmdObj,
                                             std::vector<Privilege>* out) {
    // Asks only for the right to find on the collection named in the request, as the command
    // writes nothing.
    ActionSet actions;
    actions.addAction(ActionType::find);
    out->push_back(Privilege(parseResourcePattern(dbname, cmdObj), actions));
}

bool Geo2dFindNearCmd::findGeoField(Collection* collection, std::string* fieldOut, std::string* errOut,
                                    bool* isFrom2D) {
    std::vector<const IndexDescriptor*> indexes;
    collection->getIndexCatalog()->findIndexByType("2d", indexes);
    // Two or more 2d indexes are refused at once, even if a single 2dsphere index could have
    // served; 2dsphere indexes are looked at only when no 2d index gave a field.
    if (indexes.size() > 1) {
        *errOut = "more than one 2d index, not sure which to run geoNear on";
        return false;
    }
    if (indexes.size() == 1 && geoFieldOf(indexes[0]->keyPattern(), "2d", fieldOut)) {
        *isFrom2D = true;
        return true;
    }
    // The vector is used for both lookups, so it is emptied to make the count below cover 2dsphere
    // indexes alone.
    indexes.clear();
    collection->getIndexCatalog()->findIndexByType("2dsphere", indexes);
    if (indexes.empty()) {
        *errOut = "no geo indices for geoNear";
        return false;
    }
    if (indexes.size() > 1) {
        *errOut = "more than one 2dsphere index, not sure which to run geoNear on";
        return false;
    }
    *isFrom2D = false;
    return geoFieldOf(indexes[0]->keyPattern(), "2dsphere", fieldOut);
}

bool Geo2dFindNearCmd::run(const std::string& dbname, BSONObj& cmdObj, int options, std::string& errmsg,
                           BSONObjBuilder& result, bool fromRepl) {
    (void)options;
    (void)fromRepl;
    // A name of another type names no collection: refused rather than read
    // as the database itself.
    if (cmdObj.firstElement().type() != String) {
        errmsg = "geoNear needs the collection name as a string";
        return false;
    }
    const std::string ns = dbname + '.' + cmdObj.firstElement().valuestr();
    // The presence of the field is enough for the refusal, whatever its value.
    if (!cmdObj.getField("start").eoo()) {
        errmsg = "using deprecated 'start' argument to geoNear";
        return false;
    }
    // A missing context, database or collection all end in the same "can't find ns", so the code
    // below can rely on a collection that exists.
    Client::Context* const context = cc().getContext();
    Database* const database = context ? context->db() : nullptr;
    Collection* const collection = database ? database->getCollection(ns) : nullptr;
    if (!collection) {
        errmsg = "can't find ns";
        return false;
    }

    std::string geoField;
    bool isFrom2D = false;
    // Has to come before the argument checks: isFrom2D decides whether spherical is required and
    // whether minDistance is allowed.
    if (!findGeoField(collection, &geoField, &errmsg, &isFrom2D))
        return false;

    const BSONElement near = cmdObj.getField("near");
    // isABSONObj() guards embeddedObject(), so a number or string is refused before it is read as
    // an object.
    uassert(17304, "'near' field must be point", near.isABSONObj() && geoS2Module().isPoint(near.embeddedObject()));
    const bool spherical = cmdObj.getField("spherical").trueValue();
    uassert(17301, "2dsphere index must have spherical: true", isFrom2D || spherical);

    BSONObjBuilder nearOperator;
    // The point's value is copied under the operator's name, and the distance bounds join it in
    // the same object: near [0, 0] with maxDistance 5 gives {$near: [0, 0], $maxDistance: 5}.
    nearOperator.appendAs(near, spherical ? "$nearSphere" : "$near");
    const BSONElement maxDistance = cmdObj.getField("maxDistance");
    if (!maxDistance.eoo()) {
        uassert(17299, "maxDistance must be a number", maxDistance.isNumber());
        nearOperator.append("$maxDistance", maxDistance.numberDouble());
    }
    const BSONElement minDistance = cmdObj.getField("minDistance");
    if (!minDistance.eoo()) {
        // Tested before the type, so on a 2d index any minDistance gets this error, number or not.
        uassert(17298, "minDistance doesn't work on 2d index", !isFrom2D);
        uassert(17300, "minDistance must be a number", minDistance.isNumber());
        nearOperator.append("$minDistance", minDistance.numberDouble());
    }
    if (!cmdObj.getField("uniqueDocs").eoo())
        warning() << ns << ": ignoring deprecated uniqueDocs option in geoNear command";

    BSONObjBuilder rewritten;
    // The geo condition goes first and the caller's conditions become its siblings, so all must
    // hold. With field loc and query {kind: 1} the result is {loc: {$near: [0, 0]}, kind: 1}. A
    // query that is not an object is ignored.
    rewritten.append(geoField, nearOperator.obj());
    const BSONElement query = cmdObj.getField("query");
    if (query.isABSONObj())
        rewritten.appendElements(query.embeddedObject());
    const BSONObj rewrittenQuery = rewritten.obj();

    int numWanted = 100;
    // "num" wins whenever it is present, even if "limit" is given too; without either, 100 results
    // are wanted.
    const BSONElement limit = cmdObj.hasFieldNamed("num") ? cmdObj.getField("num") : cmdObj.getField("limit");
    if (!limit.eoo()) {
        uassert(17303, "limit must be number", limit.isNumber());
        numWanted = requestInt(limit);
        // The sign is tested after conversion, so -0.5 is truncated to 0 and passes, while -1 is
        // refused.
        uassert(17302, "limit must be >=0", numWanted >= 0);
    }
    const bool includeLocs = cmdObj.getField("includeLocs").trueValue();
    double distanceMultiplier = 1.0;
    const BSONElement multiplier = cmdObj.getField("distanceMultiplier");
    if (!multiplier.eoo()) {
        uassert(17296, "distanceMultiplier must be a number", multiplier.isNumber());
        distanceMultiplier = multiplier.numberDouble();
        // With a multiplier of zero or more, scaled distances cannot turn negative, which suits
        // the running maximum below that starts at 0.
        uassert(17297, "distanceMultiplier must be non-negative", distanceMultiplier >= 0);
    }

    BSONObjBuilder projection;
    {
        // Builds {$pt: {$meta: "geoNearPoint"}, $dis: {$meta: "geoNearDistance"}}. A nested
        // builder writes into its parent's buffer, so the first must be done before the second
        // starts.
        BSONObjBuilder pt(projection.subobjStart("$pt"));
        pt.append("$meta", "geoNearPoint");
        pt.done();
        BSONObjBuilder dis(projection.subobjStart("$dis"));
        dis.append("$meta", "geoNearDistance");
        dis.done();
    }
    std::unique_ptr<CanonicalQuery> canonical;
    const Status canonicalized = CanonicalQuery::canonicalize(ns, rewrittenQuery, BSONObj(), projection.obj(), 0,
                                                              numWanted, BSONObj(), &canonical);
    if (!canonicalized.isOK()) {
        // The caller gets only the fixed text; the reason and the rewritten query go to the log at
        // level 1.
        LOG(1) << "geoNear query " << rewrittenQuery.toString() << ": " << canonicalized.toString();
        errmsg = "Can't parse filter / create query";
        return false;
    }
    Runner* rawRunner = nullptr;
    // release() hands the query over, so canonical is empty from here on and must not be used
    // again.
    if (!getRunner(canonical.release(), &rawRunner).isOK()) {
        errmsg = "can't get query runner";
        return false;
    }
    const std::unique_ptr<Runner> runner(rawRunner);

    double totalDistance = 0;
    double farthestDistance = 0;
    int results = 0;
    BSONArrayBuilder resultsArray(result.subarrayStart("results"));
    BSONObj doc;
    // The count is tested first, so the runner is not asked for a document that would be thrown
    // away, and with a limit of 0 it is not read at all.
    while (results < numWanted && runner->getNext(&doc, nullptr) == Runner::RUNNER_ADVANCED) {
        // Scaled before it is summed or compared, so the statistics are in the caller's unit:
        // distances 3 and 5 with multiplier 2 give dis 6 and 10, average 8 and maximum 10.
        const double distance = doc.getField("$dis").numberDouble() * distanceMultiplier;
        totalDistance += distance;
        if (distance > farthestDistance)
            farthestDistance = distance;
        BSONObjBuilder entry(resultsArray.subobjStart());
        entry.append("dis", distance);
        if (includeLocs)
            entry.appendAs(doc.getField("$pt"), "loc");
        BSONObjBuilder obj(entry.subobjStart("obj"));
        // The two projected fields are carried by the entry itself, so they are left out of obj,
        // which keeps the document's other fields in their order.
        BSONObjIterator fields(doc);
        while (fields.hasMore()) {
            const BSONElement field = fields.next();
            const std::string name = field.fieldName();
            if (name != "$pt" && name != "$dis")
                obj.append(field);
        }
        obj.done();
        entry.done();
        ++results;
    }
    // The array must be closed before "stats" is opened, since both are written into the same
    // reply buffer.
    resultsArray.done();

    BSONObjBuilder stats(result.subobjStart("stats"));
    TypeExplain* rawExplain = nullptr;
    // The explanation is optional: without one the two scan counters are missing, and the command
    // still succeeds.
    if (runner->getInfo(&rawExplain, nullptr).isOK() && rawExplain) {
        const std::unique_ptr<TypeExplain> explain(rawExplain);
        stats.append("nscanned", explain->getNScanned());
        stats.append("objectsLoaded", explain->getNScannedObjects());
    }
    // With no results there is no average, so NaN is reported instead of dividing by zero;
    // maxDistance is then 0.
    stats.append("avgDistance", results ? totalDistance / results : std::numeric_limits<double>::quiet_NaN());
    stats.append("maxDistance", farthestDistance);
    stats.append("time", static_cast<int>(cc().curop()->elapsedMillis()));
    stats.done();
    return true;
}

}  // namespace telvo
