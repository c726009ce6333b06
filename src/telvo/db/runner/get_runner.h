// Runner selection: the one way a canonical query becomes a Runner. getRunner
// picks, for a query and a collection, the end-of-file runner (no
// collection), the id-lookup runner (a simple _id query over an _id index),
// a runner over the plan the collection's plan cache kept for the query's
// shape, a single-solution runner when only one plan qualifies (or when one
// plan provides the asked sort under a limit), or the race of several plans.
// It fills the planner's parameters from the collection's finished indexes,
// its index filters, the "notablescan" setting and the sharding state, and
// refuses tailable queries that cannot tail. The variants serve the count
// command (an index range may be counted without fetching), the update path
// (an _id query skips canonicalization) and the distinct command (distinct
// values may be read from an index).
//
// Ownership: every variant takes over the canonical query it is given or
// builds; on success the returned runner owns it, on failure it has been
// destroyed. The caller owns the returned runner. On failure *out is null.
//
// Called on the operation's thread under the database lock; no lock is
// released here. A runner holds the index descriptors found here (an index
// scan's, the id-lookup runner's _id index): until its first getNext the
// caller keeps that lock, or registers the runner so that an index drop
// kills it first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/query/query_planner_params.h"
#include "telvo/foundation/status.h"

namespace telvo {

class CanonicalQuery;
class Collection;
class QuerySolution;
class Runner;

// The core selection. collection may be null (the query's collection does
// not exist). BadValue for a tailable query on a collection that is not
// capped or with a sort other than {$natural: 1}, for a planner error and
// for a query no plan answers (as with "notablescan").
Status getRunner(Collection* collection,
                 CanonicalQuery* rawCanonicalQuery,
                 Runner** out,
                 std::uint64_t plannerOptions = QueryPlannerParams::DEFAULT);

// As above, over the collection of the query's namespace in the current
// client context's database.
Status getRunner(CanonicalQuery* rawCanonicalQuery,
                 Runner** out,
                 std::uint64_t plannerOptions = QueryPlannerParams::DEFAULT);

// For the count command: canonicalizes query with the hint (a bad query is
// thrown as a user error) and selects with COUNT_QUERY, so that a plan over
// one index range becomes a count of that range. collection must not be
// null.
Status getRunnerForCount(Collection* collection, const BSONObj& query, const BSONObj& hintObj, Runner** out);

// For the update path. collection may be null (end-of-file runner, no
// query). A simple _id query over a collection with an _id index gets an
// id-lookup runner without canonicalization, and *outCanonicalQuery is null.
// Otherwise *outCanonicalQuery points at the query the runner owns; a
// canonicalization error is returned unchanged. After any error both
// out-pointers are null. The caller keeps its lock from the call to the
// runner's first getNext: an id-lookup runner reads the _id index found
// here.
Status getRunnerForUpdate(Collection* collection,
                          const std::string& ns,
                          const BSONObj& query,
                          Runner** outRunner,
                          CanonicalQuery** outCanonicalQuery,
                          std::uint64_t plannerOptions = QueryPlannerParams::DEFAULT);
// What a caller of the update path has asked of its query already: not a
// simple _id query; a simple one (CanonicalQuery::isSimpleIdQuery); or a
// simple one that is also CanonicalQuery::isIdEqualityAlone's, the _id
// equality and nothing else.
enum class UpdateIdQuery { kNotSimple, kSimple, kIdEqualityAlone };

// As above, for a caller that has already asked those of query: idQuery is
// the answer.
Status getRunnerForUpdate(Collection* collection,
                          const std::string& ns,
                          const BSONObj& query,
                          UpdateIdQuery idQuery,
                          Runner** outRunner,
                          CanonicalQuery** outCanonicalQuery,
                          std::uint64_t plannerOptions = QueryPlannerParams::DEFAULT);

// For the distinct command over field: the runner answers documents holding
// field (and _id when field is "_id"). Distinct values are read from an
// index that is not multikey and whose key pattern starts with field when
// the plan allows it; otherwise the ordinary selection runs. collection must not be null; a
// canonicalization error is returned unchanged.
Status getRunnerForDistinct(Collection* collection, const BSONObj& query, const std::string& field, Runner** out);

// Keeps, in their order, the entries whose key pattern equals one of
// allowedKeyPatterns (field names and values compared). indexEntries must not
// be null.
void keepAllowedIndexEntries(const std::vector<BSONObj>& allowedKeyPatterns, std::vector<IndexEntry>* indexEntries);

// Turns a fetch without filter over one unfiltered index scan whose bounds
// form a single range of keys into a count of that range. False, with the
// solution unchanged, for anything else.
bool convertToCountPlan(QuerySolution* soln);

// Turns a projection over one unfiltered index scan (not in simple-range
// form) into a projection over a distinct scan of the same bounds on field.
// False, with the solution unchanged, for anything else.
bool convertToDistinctPlan(QuerySolution* soln, const std::string& field);

}  // namespace telvo
