/*
 * Turns a map-reduce command document into a checked Config. The constructor holds on to an owned
 * document, reads the fields from it one after another and leaves the out field to
 * parseOutputOptions; the first bad field throws, so a half-checked Config is never seen. The
 * output type found there decides whether scratch names are made and a job number is spent. The
 * script objects only receive their source here; compiling waits for their init.
 */
#include "telvo/db/commands/script/mr_config.h"

#include "telvo/foundation/assert_util.h"

namespace telvo::mr {

std::atomic<unsigned> Config::jobNumber{0};

Config::OutputOptions parseOutputOptions(const std::string& dbname, const BSONObj& cmdObj) {
    Config::OutputOptions options;
    const BSONElement out = cmdObj.getField("out");
    if (out.type() == String) {
        options.collectionName = out.str();
        options.outType = Config::REPLACE;
    } else if (out.type() == Object) {
        const BSONObj spec = out.embeddedObject();
        // The mode has to be the first field: {merge: 't', db: 's'} parses, while {db: 's', merge:
        // 't'} fails with 13522 on the name db. An empty object gives an empty name and fails the
        // same way.
        const BSONElement mode = spec.firstElement();
        const std::string modeName = mode.eoo() ? std::string() : std::string(mode.fieldName());
        if (modeName == "normal" || modeName == "replace" || modeName == "merge" || modeName == "reduce") {
            options.outType = modeName == "merge"    ? Config::MERGE
                              : modeName == "reduce" ? Config::REDUCE
                                                     : Config::REPLACE;
            options.collectionName = mode.checkType(String).str();
        } else if (modeName == "inline") {
            options.outType = Config::INMEMORY;
        } else {
            uassertFailed(13522, "unknown out specifier [" + modeName + "]");
        }
        if (spec.hasFieldNamed("db"))
            options.outDB = spec.getField("db").checkType(String).str();
        if (spec.hasFieldNamed("nonAtomic")) {
            options.outNonAtomic = spec.getField("nonAtomic").checkType(Bool).boolean();
            // False passes with every output type; only true needs merge or reduce.
            uassert(15895, "nonAtomic option cannot be used with this output type",
                    !options.outNonAtomic || options.outType == Config::MERGE || options.outType == Config::REDUCE);
        }
    } else {
        uassertFailed(13606, "'out' has to be a string or an object");
    }
    if (options.outType != Config::INMEMORY)
        options.finalNamespace = (options.outDB.empty() ? dbname : options.outDB) + "." + options.collectionName;
    return options;
}

Config::Config(const std::string& dbname_, const BSONObj& cmdObj) : dbname(dbname_), _cmdObj(cmdObj.getOwned()) {
    const BSONElement source = _cmdObj.firstElement();
    ns = dbname + "." + source.str();
    verbose = _cmdObj.getField("verbose").trueValue();
    jsMode = _cmdObj.getField("jsMode").trueValue();
    if (_cmdObj.hasFieldNamed("splitInfo"))
        splitInfo = _cmdObj.getField("splitInfo").checkType(NumberInt).numberInt();

    // Mere presence is refused, even with a null value.
    uassert(13602, "outType is no longer a valid option", !_cmdObj.hasFieldNamed("outType"));
    outputOptions = parseOutputOptions(dbname, _cmdObj);

    if (_cmdObj.hasFieldNamed("shardedFirstPass") && _cmdObj.getField("shardedFirstPass").trueValue()) {
        massert(16054, "shardedFirstPass should only use replace outType", outputOptions.outType == REPLACE);
        shardedFirstPass = true;
    }

    if (outputOptions.outType != INMEMORY) {
        const std::string outDatabase = outputOptions.outDB.empty() ? dbname : outputOptions.outDB;
        // The scratch names lie in the output database: input events, db stats and job 7 give
        // stats.tmp.mr.events_7, and the same with _inc added. A number taken by a request that a
        // later check refuses is not given back.
        tempNamespace =
            outDatabase + ".tmp.mr." + source.checkType(String).str() + "_" + std::to_string(jobNumber.fetch_add(1));
        incLong = tempNamespace + "_inc";
    } else {
        // A name of another type would name the database itself: refused
        // with the same type error as for collection output.
        source.checkType(String);
    }

    if (_cmdObj.getField("scope").type() == Object)
        scopeSetup = _cmdObj.getField("scope").embeddedObject();

    mapper = std::make_unique<JSMapper>(_cmdObj.getField("map"));
    reducer = std::make_unique<JSReducer>(_cmdObj.getField("reduce"));
    // A finalize of null counts as none and leaves the pointer empty.
    if (_cmdObj.getField("finalize").trueValue())
        finalizer = std::make_unique<JSFinalizer>(_cmdObj.getField("finalize"));

    if (_cmdObj.getField("mapparams").type() == Array)
        mapParams = _cmdObj.getField("mapparams").embeddedObject();

    // Blank covers a missing field and false values such as null; a true value that is no object,
    // such as 1, is refused.
    const BSONElement query = _cmdObj.getField("query");
    if (query.type() == Object)
        filter = query.embeddedObject();
    else
        uassert(13608, "query has to be blank or an Object", !query.trueValue());
    const BSONElement sortElement = _cmdObj.getField("sort");
    if (sortElement.type() == Object)
        sort = sortElement.embeddedObject();
    else
        uassert(13609, "sort has to be blank or an Object", !sortElement.trueValue());

    // A limit of another type leaves 0 instead of failing, and a fraction is cut off: 2.7 becomes
    // 2.
    const BSONElement limitElement = _cmdObj.getField("limit");
    if (limitElement.type() == NumberDouble || limitElement.type() == NumberInt || limitElement.type() == NumberLong)
        limit = limitElement.numberLong();
}

}  // namespace telvo::mr
