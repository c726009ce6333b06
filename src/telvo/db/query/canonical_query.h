// CanonicalQuery: the form in which a query reaches the planner and the
// plan cache: the lite-parsed request, its filter parsed into a match tree
// that is normalized (nested ANDs and ORs flattened, one-child ANDs and ORs
// replaced by their child), sorted into one child order and checked, the
// parsed projection, and the shape key that names the query's shape for the
// plan cache and the index filters. Queries that differ only in constant
// values have the same key; different shapes never share one.
//
// The query holds its parsed request (whose filter the tree points into),
// the tree and the projection. It is built by canonicalize(), owned by its
// caller and used by one thread at a time.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/matcher/expression.h"
#include "telvo/db/query/lite_parsed_query.h"
#include "telvo/db/query/parsed_projection.h"
#include "telvo/foundation/kept_blocks.h"
#include "telvo/foundation/status.h"

namespace telvo {

// The shape key of a query (CanonicalQuery::getPlanCacheKey).
using PlanCacheKey = std::string;

// A find makes and drops one query per request: its blocks are kept for
// the thread's next.
class CanonicalQuery : public KeptBlocksAllocated<CanonicalQuery, 8> {
public:
    // Every form answers OK with a new query in *out, or a failure with
    // *out untouched. Shorter forms fill the missing arguments with empty
    // documents, 0 or false.
    static Status canonicalize(const QueryMessage& qm, std::unique_ptr<CanonicalQuery>* out);
    static Status canonicalize(const std::string& ns, const BSONObj& query,
                               std::unique_ptr<CanonicalQuery>* out);
    static Status canonicalize(const std::string& ns, const BSONObj& query, int skip,
                               int limit, std::unique_ptr<CanonicalQuery>* out);
    static Status canonicalize(const std::string& ns, const BSONObj& query, const BSONObj& sort,
                               const BSONObj& proj, std::unique_ptr<CanonicalQuery>* out);
    static Status canonicalize(const std::string& ns, const BSONObj& query, const BSONObj& sort,
                               const BSONObj& proj, int skip, int limit,
                               std::unique_ptr<CanonicalQuery>* out);
    static Status canonicalize(const std::string& ns, const BSONObj& query, const BSONObj& sort,
                               const BSONObj& proj, int skip, int limit,
                               const BSONObj& hint, std::unique_ptr<CanonicalQuery>* out);
    static Status canonicalize(const std::string& ns, const BSONObj& query, const BSONObj& sort,
                               const BSONObj& proj, int skip, int limit,
                               const BSONObj& hint, const BSONObj& minObj, const BSONObj& maxObj,
                               bool snapshot, std::unique_ptr<CanonicalQuery>* out);

    // A query document that is exactly {_id: <simple value>}, optionally
    // with "$isolated" or "$atomic": the direct _id lookup answers it.
    static bool isSimpleIdQuery(const BSONObj& query);

    // A query document of one field, "_id", whose value isSimpleIdQuery
    // accepts. The full parse makes of it one equality on "_id" that no
    // check of the canonical query refuses, so canonicalize builds that
    // node directly when nothing else comes with the filter.
    static bool isIdEqualityToSimpleValue(const BSONObj& query);
    // A query document whose one element is its "_id" equality, and nothing
    // else: it reads as the key {_id: <value>} as it stands.
    static bool isIdEqualityAlone(const BSONObj& query) {
        const BSONElement first = query.firstElement();
        return isIdFieldName(first.fieldName()) && query.objsize() == BSONObj().objsize() + first.size();
    }
    // Whether the zero-terminated name is "_id", read no further than its
    // terminator.
    static bool isIdFieldName(const char* name) {
        return name[0] == '_' && name[1] == 'i' && name[2] == 'd' && name[3] == '\0';
    }

    // Flattens nested ANDs and ORs and replaces an AND or OR of one child by
    // that child. Takes the tree and returns the tree that replaces it.
    static std::unique_ptr<MatchExpression> normalizeTree(std::unique_ptr<MatchExpression> root);
    // Orders the children of every AND, OR and NOR by
    // matchExpressionLessThan, depth first.
    static void sortTree(MatchExpression* tree);
    // A tree seen with the child order sortTree would give it, the tree
    // itself unchanged: every node with its children in that order. Valid
    // while the tree lives.
    struct SortedView {
        const MatchExpression* node = nullptr;
        std::vector<SortedView> children;
    };
    static SortedView sortedView(const MatchExpression* tree);
    // Kind number, then path, then the shape encoding of the subtrees;
    // constant values never take part.
    static bool matchExpressionLessThan(const MatchExpression* lhs, const MatchExpression* rhs);
    // At most one $text (never below a $nor) and one geoNear (top level
    // only), never both; $text refuses a $natural sort, a hint and snapshot.
    static Status isValid(const MatchExpression* root, const LiteParsedQuery& parsed);

    // The shape encoding of one subtree, the tree part of the shape key.
    static void encodeTree(const MatchExpression* tree, std::string* keyOut);
    // encodeTree of the subtree a view shows, in the view's child order.
    static void encodeSortedView(const SortedView& view, std::string* keyOut);

    const LiteParsedQuery& getParsed() const {
        return _pq;
    }
    MatchExpression* root() const {
        return _root.get();
    }
    // None when the request has no projection.
    const ParsedProjection* getProj() const {
        return _proj.get();
    }
    // Made on first use, which threads may ask for at once.
    const PlanCacheKey& getPlanCacheKey() const;
    const BSONObj& getQueryObj() const {
        return _pq.getFilter();
    }
    // The filter was found to be isIdEqualityToSimpleValue's, so it is
    // isSimpleIdQuery's and isIdEqualityAlone's too. False says nothing
    // either way.
    bool isKnownSimpleIdQuery() const {
        return _knownSimpleIdQuery;
    }

    std::string toString() const;

private:
    CanonicalQuery() = default;

    // A new query into *out when parse, the lite parse of its own record,
    // and then init succeed.
    template <class Parse>
    static Status fromParse(const Parse& parse, std::unique_ptr<CanonicalQuery>* out);
    // Parses the record's filter into the tree and the projection.
    Status init();
    // The query the full parse makes of a request of an
    // isIdEqualityToSimpleValue filter alone with a skip that is not
    // negative (LiteParsedQuery::initIdFilterAlone).
    static Status fromIdFilterAlone(const std::string& ns, int skip, int limit, int queryOptions,
                                    const BSONObj& filter, bool snapshot, std::unique_ptr<CanonicalQuery>* out);
    void generateCacheKey() const;

    // Held in place: every query has one, and the tree points into its
    // filter.
    LiteParsedQuery _pq;
    std::unique_ptr<MatchExpression> _root;
    std::unique_ptr<ParsedProjection> _proj;
    bool _knownSimpleIdQuery = false;
    mutable std::once_flag _cacheKeyMade;
    mutable PlanCacheKey _cacheKey;
};

}  // namespace telvo
