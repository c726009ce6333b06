/*
 * Answers the text command by turning it into an ordinary query with a $text clause, sorted by
 * text score. run checks and defaults the arguments, and runSearch builds the query, drains its
 * runner into a size-limited result array and adds statistics. The score travels through the query
 * as a projected field "$s", which is read and then stripped from each document. The file also
 * defines the textSearchEnabled server parameter, which accepts only true.
 */
#include "telvo/db/commands/fts_command.h"

#include <atomic>
#include <memory>

#include "telvo/db/catalog/runner.h"
#include "telvo/db/query/canonical_query.h"
#include "telvo/db/query/type_explain.h"
#include "telvo/db/runner/get_runner.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/foundation/timer.h"
#include "telvo/logger/log.h"
#include "telvo/logger/ramlog.h"
#include "telvo/util/warning_logs.h"

namespace telvo {
namespace fts {

namespace {

std::atomic<bool> deprecationLogged{false};

// A document or an array (its elements under their index names) as a
// document; anything else as the empty document.
BSONObj documentOrEmpty(const BSONElement& element) {
    return element.isABSONObj() ? element.embeddedObject() : BSONObj();
}

// Every field of doc except the one named exactly "$s".
BSONObj withoutScore(const BSONObj& doc) {
    BSONObjBuilder builder(512);
    BSONObjIterator it(doc);
    while (it.hasMore()) {
        const BSONElement e = it.next();
        if (e.fieldNameSlice() != "$s")
            builder.append(e);
    }
    return builder.obj();
}

}  // namespace

bool FTSCommand::run(const std::string& dbname, const BSONObj& cmdObj, int, std::string& errmsg,
                     BSONObjBuilder& result, bool) {
    // exchange returns the old value, so exactly one caller logs the warning even when several
    // threads run the command at once.
    if (!deprecationLogged.exchange(true)) {
        log() << startupWarningsLog()
              << "The text command will be removed in a future release.  Use the $text query operator instead.";
    }

    const std::string ns = dbname + "." + cmdObj.firstElement().String();

    const BSONElement searchElement = cmdObj.getField("search");
    // A search of another type counts as missing and gets the same error as an empty one.
    const std::string search = searchElement.type() == String ? searchElement.str() : std::string();
    if (search.empty()) {
        errmsg = "no search specified";
        return false;
    }

    const BSONElement languageElement = cmdObj.getField("language");
    const std::string language = languageElement.type() == String ? languageElement.str() : std::string();

    // Only zero is replaced by the default; a negative limit goes on to the query unchanged.
    int limit = cmdObj.getField("limit").numberInt();
    if (limit == 0)
        limit = kDefaultLimit;

    return runSearch(ns, search, language, limit, documentOrEmpty(cmdObj.getField("filter")),
                     documentOrEmpty(cmdObj.getField("project")), errmsg, result);
}

bool FTSCommand::runSearch(const std::string& ns, const std::string& search, const std::string& language,
                           int limit, const BSONObj& filter, const BSONObj& projection, std::string& errmsg,
                           BSONObjBuilder& result) {
    const Timer timer;

    BSONObjBuilder queryBuilder(512);
    // The filter's fields come first and $text is added beside them, so a document must satisfy
    // both. Filter {a: 1} and search "cat" give {a: 1, $text: {$search: "cat"}}. The inner
    // builder's scope ends before obj() is called, which closes the subobject first.
    queryBuilder.appendElements(filter);
    {
        BSONObjBuilder text(queryBuilder.subobjStart("$text"));
        text.append("$search", search);
        if (!language.empty())
            text.append("$language", language);
    }
    const BSONObj query = queryBuilder.obj();

    // {$s: {$meta: "textScore"}} serves twice: as the sort, and appended to the caller's
    // projection so that each result carries its score in "$s".
    BSONObjBuilder sortBuilder;
    {
        BSONObjBuilder meta(sortBuilder.subobjStart("$s"));
        meta.append("$meta", "textScore");
    }
    const BSONObj sortSpec = sortBuilder.obj();

    BSONObjBuilder projectionBuilder(512);
    projectionBuilder.appendElements(projection);
    projectionBuilder.appendElements(sortSpec);
    const BSONObj fullProjection = projectionBuilder.obj();

    std::unique_ptr<CanonicalQuery> canonical;
    if (!CanonicalQuery::canonicalize(ns, query, sortSpec, fullProjection, 0, limit, BSONObj(), &canonical)
             .isOK()) {
        errmsg = "Can't parse filter / create query";
        return false;
    }

    Runner* rawRunner = nullptr;
    // release() gives up the query before the call, so this function no longer owns it even when
    // getRunner fails.
    if (!getRunner(canonical.release(), &rawRunner).isOK()) {
        errmsg = "can't get query runner";
        return false;
    }
    const std::unique_ptr<Runner> runner(rawRunner);

    // The results are gathered apart so that a failure answers only its error.
    BSONArrayBuilder results;
    long long resultSize = kReplyBaseSize;
    int numResults = 0;
    BSONObj obj;
    Runner::RunnerState state = runner->getNext(&obj, nullptr);
    // The document is tested at its own size, while the running total grows by the finished entry
    // with its score. The comparison is strict: with a limit of 100 and 60 already counted, a
    // document of 40 bytes no longer fits. The loop then ends with the state still
    // RUNNER_ADVANCED.
    while (state == Runner::RUNNER_ADVANCED && resultSize + obj.objsize() < kMaxReplySize) {
        BSONObjBuilder entry(results.subobjStart());
        entry.append("score", obj.getField("$s").numberDouble());
        entry.append("obj", withoutScore(obj));
        resultSize += entry.done().objsize();
        ++numResults;
        state = runner->getNext(&obj, nullptr);
    }
    if (state == Runner::RUNNER_DEAD || state == Runner::RUNNER_ERROR) {
        errmsg = "text search runner error: " + Runner::statestr(state);
        return false;
    }
    // Still advanced means that a document was fetched but did not fit; a runner that simply came
    // to its end leaves another state.
    const bool truncated = state == Runner::RUNNER_ADVANCED;

    result.appendArray("results", results.arr());
    {
        BSONObjBuilder stats(result.subobjStart("stats"));
        TypeExplain* rawExplain = nullptr;
        // The scan counts are optional: if the runner cannot explain itself, stats holds just n
        // and timeMicros. This comes after the loop so that the counts cover the whole run.
        if (runner->getInfo(&rawExplain, nullptr).isOK() && rawExplain) {
            const std::unique_ptr<TypeExplain> explain(rawExplain);
            stats.append("nscanned", explain->getNScanned());
            stats.append("nscannedObjects", explain->getNScannedObjects());
        }
        stats.append("n", numResults);
        stats.append("timeMicros", static_cast<long long>(timer.micros()));
    }
    if (truncated)
        result.append("truncated", true);
    return true;
}

namespace {
// The parameter below keeps a pointer to this variable. Its constant initializer takes effect
// before the parameter's constructor runs.
bool textSearchEnabled = true;
}  // namespace

ExportedTextSearchEnabledParameter::ExportedTextSearchEnabledParameter()
    : ExportedServerParameter<bool>(ServerParameterSet::getGlobal(), "textSearchEnabled", &textSearchEnabled,
                                    true, true) {}

// Refusing false keeps the setting at true; setting true succeeds and only logs the deprecation
// notes.
Status ExportedTextSearchEnabledParameter::validate(const bool& potentialNewValue) {
    if (!potentialNewValue)
        return Status(ErrorCode::BadValue, "textSearchEnabled cannot be set to false");
    log() << "Attempted to set textSearchEnabled server parameter.";
    log() << "Text search is enabled by default and cannot be disabled.";
    log() << "The following are now deprecated and will be removed in a future "
          << "release:";
    log() << "- the \"textSearchEnabled\" server parameter (setting it has no "
          << "effect)";
    log() << "- the \"text\" command (has been replaced by the $text query operator)";
    return Status::OK();
}

namespace {
// Constructing this object at program start is what ties the parameter to the global set.
ExportedTextSearchEnabledParameter exportedTextSearchEnabledParameter;
}  // namespace

}  // namespace fts
}  // namespace telvo
