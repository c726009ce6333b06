/*
 * Turns a query and its options into a match tree in one standard form and derives the plan cache
 * key from it. The canonicalize overloads either take a short path for a lone _id equality or
 * parse in full, after which the tree is flattened, sorted, validated and used to parse the
 * projection, in that order. Sorting and key making share one encoding of a tree's shape, so
 * queries that differ only in the order of their conditions or in the values compared can end with
 * the same key. The key is built on first request and then kept.
 */
#include "telvo/db/query/canonical_query.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "telvo/bson/util/builder.h"
#include "telvo/db/matcher/expression_leaf.h"
#include "telvo/db/matcher/expression_parser.h"

namespace telvo {

namespace {

// The two-letter codes of the kinds, indexed by kind number.
constexpr const char* kKindCodes[] = {
    "an", "or", "nr", "nt", "al", "eo", "ev", "sz", "le", "lt", "eq", "gt", "ge",
    "re", "mo", "ex", "in", "ni", "ty", "go", "wh", "at", "af", "gn", "te",
};

// A code's place in kKindCodes has to equal the numeric value of its MatchType, so a kind added to
// the enum needs its code at the same position. Codes are two characters wide, which lets the path
// follow without a separator.
const char* kindCode(MatchExpression::MatchType type) {
    const int index = static_cast<int>(type);
    if (index < 0 || index >= static_cast<int>(std::size(kKindCodes)))
        return "??";
    return kKindCodes[index];
}

// Names and value texts go into the key terminated by kKeyTerminator, with
// kKeyEscape before every terminator or escape they hold; "[" and "]"
// around a node's children stand where only a kind code could stand
// otherwise. So the key of one shape is the key of no other: {a: 1, beqc: 1}
// and {aeqb: 1, c: 1} differ, and so do {$nor: [{a: 1}], b: 1, c: 1} and
// {$nor: [{a: 1}, {b: 1}], c: 1}.
constexpr char kKeyTerminator = ',';
constexpr char kKeyEscape = '\\';

// The text a,b is written as a\,b, with the last comma as terminator. An empty text still writes
// the terminator, so an empty path takes its place in the key.
void encodeString(StringData text, std::string* keyOut) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == kKeyTerminator || c == kKeyEscape)
            keyOut->push_back(kKeyEscape);
        keyOut->push_back(c);
    }
    keyOut->push_back(kKeyTerminator);
}

// Counts over the whole tree, the root included, whatever kinds lie between.
std::size_t countNodes(const MatchExpression* root, MatchExpression::MatchType type) {
    std::size_t count = root->matchType() == type ? 1 : 0;
    for (std::size_t i = 0; i < root->numChildren(); ++i)
        count += countNodes(root->getChild(i), type);
    return count;
}

// The flag, once set, is passed down to every deeper level, so a node is found however far below
// the NOR it lies. A NOR does not count as below itself.
bool hasNodeBelowNor(const MatchExpression* root, MatchExpression::MatchType type, bool belowNor) {
    if (belowNor && root->matchType() == type)
        return true;
    const bool childrenBelowNor = belowNor || root->matchType() == MatchExpression::NOR;
    for (std::size_t i = 0; i < root->numChildren(); ++i) {
        if (hasNodeBelowNor(root->getChild(i), type, childrenBelowNor))
            return true;
    }
    return false;
}

// Tells whether an _id value means plain equality. The end marker of an empty query falls to the
// default, so callers may pass the first element without testing for it; arrays, regular
// expressions and null are refused there too.
bool isSimpleIdValue(const BSONElement& id) {
    switch (id.type()) {
        case NumberDouble:
        case String:
        case ObjectId:
        case Bool:
        case Date:
        case NumberInt:
        case NumberLong:
        case BinData:
            return true;
        case Object: {
            const BSONObj value = id.embeddedObject();
            // The first field name decides: {$gt: 5} is an operator and is refused, while {x: 1}
            // and {} are values to compare with.
            return value.isEmpty() || value.firstElement().fieldName()[0] != '$';
        }
        default:
            return false;
    }
}

Status badCanonicalQuery(const char* reason) {
    return Status(ErrorCode::BadValue, reason);
}

}  // namespace

// A negative skip does not take the short path but goes to parseMessage, which returns the status
// for it.
Status CanonicalQuery::canonicalize(const QueryMessage& qm, std::unique_ptr<CanonicalQuery>* out) {
    // A query document of the _id field alone is not wrapped: it has
    // neither "query" nor "$query", nor any other option.
    if (qm.ntoskip >= 0 && qm.fields.isEmpty() && isIdEqualityToSimpleValue(qm.query))
        return fromIdFilterAlone(qm.ns, qm.ntoskip, qm.ntoreturn, qm.queryOptions, qm.query, false, out);
    return fromParse([&qm](LiteParsedQuery& pq) { return pq.parseMessage(qm); }, out);
}

// The shorter overloads fill in zero, empty documents and a false snapshot and end in the longest
// one, so the choice between the short path and the full parse is made there alone.
Status CanonicalQuery::canonicalize(const std::string& ns, const BSONObj& query,
                                    std::unique_ptr<CanonicalQuery>* out) {
    return canonicalize(ns, query, 0, 0, out);
}

Status CanonicalQuery::canonicalize(const std::string& ns, const BSONObj& query, int skip,
                                    int limit, std::unique_ptr<CanonicalQuery>* out) {
    return canonicalize(ns, query, BSONObj(), BSONObj(), skip, limit, out);
}

Status CanonicalQuery::canonicalize(const std::string& ns, const BSONObj& query,
                                    const BSONObj& sort, const BSONObj& proj,
                                    std::unique_ptr<CanonicalQuery>* out) {
    return canonicalize(ns, query, sort, proj, 0, 0, out);
}

Status CanonicalQuery::canonicalize(const std::string& ns, const BSONObj& query,
                                    const BSONObj& sort, const BSONObj& proj, int skip,
                                    int limit, std::unique_ptr<CanonicalQuery>* out) {
    return canonicalize(ns, query, sort, proj, skip, limit, BSONObj(), out);
}

Status CanonicalQuery::canonicalize(const std::string& ns, const BSONObj& query,
                                    const BSONObj& sort, const BSONObj& proj, int skip,
                                    int limit, const BSONObj& hint,
                                    std::unique_ptr<CanonicalQuery>* out) {
    return canonicalize(ns, query, sort, proj, skip, limit, hint, BSONObj(), BSONObj(), false,
                        out);
}

Status CanonicalQuery::canonicalize(const std::string& ns, const BSONObj& query,
                                    const BSONObj& sort, const BSONObj& proj, int skip,
                                    int limit, const BSONObj& hint, const BSONObj& minObj,
                                    const BSONObj& maxObj, bool snapshot,
                                    std::unique_ptr<CanonicalQuery>* out) {
    // Sort, projection, hint, min and max have no place in fromIdFilterAlone, so each must be
    // empty; limit and snapshot are passed on. The query itself is examined last, after the
    // cheaper tests.
    if (skip >= 0 && sort.isEmpty() && proj.isEmpty() && hint.isEmpty() && minObj.isEmpty() && maxObj.isEmpty() &&
        isIdEqualityToSimpleValue(query))
        return fromIdFilterAlone(ns, skip, limit, 0, query, snapshot, out);
    return fromParse(
        [&](LiteParsedQuery& pq) {
            // parseExplicit takes the projection before the sort, the reverse of this function's
            // own order. Both have the same type, so the compiler would not notice a swap.
            return pq.parseExplicit(ns, skip, limit, 0, query, proj, sort, hint, minObj, maxObj, snapshot);
        },
        out);
}

// Writes to out only on success; on failure the half-built object is destroyed and the caller's
// pointer keeps its old value. The parse step fills _pq in place, which init then reads.
template <class Parse>
Status CanonicalQuery::fromParse(const Parse& parse, std::unique_ptr<CanonicalQuery>* out) {
    std::unique_ptr<CanonicalQuery> cq(new CanonicalQuery());
    Status status = parse(cq->_pq);
    if (!status.isOK())
        return status;
    status = cq->init();
    if (status.isOK())
        *out = std::move(cq);
    return status;
}

// Requires a filter that has passed isIdEqualityToSimpleValue: it reads only the first element,
// takes its name to be "_id" and does not validate the tree.
Status CanonicalQuery::fromIdFilterAlone(const std::string& ns, int skip, int limit, int queryOptions,
                                         const BSONObj& filter, bool snapshot,
                                         std::unique_ptr<CanonicalQuery>* out) {
    std::unique_ptr<CanonicalQuery> cq(new CanonicalQuery());
    cq->_pq.initIdFilterAlone(ns, skip, limit, queryOptions, filter, snapshot);
    // The node the match parser makes of a plain field; a lone node needs
    // neither normalizing nor sorting, and holds no $text or geoNear.
    auto equality = std::make_unique<EqualityMatchExpression>();
    // Read back from _pq instead of the argument, so the node is built on the filter that the new
    // object itself holds.
    const BSONElement id = cq->_pq.getFilter().firstElement();
    const Status status = equality->init(StringData(id.fieldName(), sizeof("_id") - 1), id);
    if (!status.isOK())
        return status;
    cq->_root = std::move(equality);
    cq->_knownSimpleIdQuery = true;
    *out = std::move(cq);
    return Status::OK();
}

// The steps depend on each other: the tree is brought to its final form before it is validated,
// and stored before the projection is parsed against it. If the projection fails, _root is already
// set, but fromParse then discards the whole object.
Status CanonicalQuery::init() {
    StatusWithMatchExpression parsed = MatchExpressionParser::parse(_pq.getFilter());
    if (!parsed.isOK())
        return parsed.getStatus();

    std::unique_ptr<MatchExpression> root = std::move(parsed.getValue());
    // A node without children is its own normal, sorted form.
    if (root->numChildren() != 0) {
        // Normalizing comes first because it appends absorbed children at the end and can replace
        // a node by its child, either of which would undo a sort.
        root = normalizeTree(std::move(root));
        sortTree(root.get());
    }

    // Validating the normalized tree lets a geoNear inside an AND nested in the root AND pass,
    // since it has become a direct child of the root by now.
    Status validStatus = isValid(root.get(), _pq);
    if (!validStatus.isOK())
        return validStatus;

    _root = std::move(root);

    if (!_pq.getProj().isEmpty()) {
        std::unique_ptr<ParsedProjection> proj;
        Status projStatus = ParsedProjection::make(_pq.getProj(), _root.get(), &proj);
        if (!projStatus.isOK())
            return projStatus;
        _proj = std::move(proj);
    }
    return Status::OK();
}

// Merges an AND directly below an AND, and an OR directly below an OR, into the parent and
// replaces a node with a single child by that child. Other kinds are returned as they are, without
// a visit to what lies below them.
std::unique_ptr<MatchExpression> CanonicalQuery::normalizeTree(std::unique_ptr<MatchExpression> root) {
    const MatchExpression::MatchType type = root->matchType();
    if (type != MatchExpression::AND && type != MatchExpression::OR)
        return root;

    std::vector<std::unique_ptr<MatchExpression>>& children = *root->getChildVector();
    // Children go first, so one level of absorbing is enough: a child of the same kind no longer
    // has children of that kind. A child that collapsed is covered as well: in an AND over an OR
    // holding only an AND, the OR gives way to the inner AND, which is then absorbed.
    for (auto& child : children)
        child = normalizeTree(std::move(child));

    // Collected apart and appended after the loop, so the list is not extended while it is walked.
    // An AND of a, (b AND c) and d becomes a, d, b, c; sortTree settles the final order.
    std::vector<std::unique_ptr<MatchExpression>> absorbed;
    // The index advances only past a child that stays, because an erase moves the next child into
    // the same position.
    for (std::size_t i = 0; i < children.size();) {
        if (children[i]->matchType() != type) {
            ++i;
            continue;
        }
        std::vector<std::unique_ptr<MatchExpression>>& grandChildren = *children[i]->getChildVector();
        for (auto& grandChild : grandChildren)
            absorbed.push_back(std::move(grandChild));
        // Drops the emptied pointers before their node goes. The reference is dead after the
        // erase, as it points into the erased node.
        grandChildren.clear();
        children.erase(children.begin() + static_cast<std::ptrdiff_t>(i));
    }
    for (auto& child : absorbed)
        children.push_back(std::move(child));

    // {$or: [{a: 1}]} becomes {a: 1}. The child is moved out before root is destroyed on return. A
    // node with no children at all is kept.
    if (children.size() == 1) {
        std::unique_ptr<MatchExpression> only = std::move(children[0]);
        children.clear();
        return only;
    }
    return root;
}

// Works from the bottom up, because comparing two siblings may encode their subtrees, and equal
// shapes encode equally only when their own children are already in order. Nodes that offer no
// child vector keep their child order, though their children are still sorted inside.
void CanonicalQuery::sortTree(MatchExpression* tree) {
    for (std::size_t i = 0; i < tree->numChildren(); ++i)
        sortTree(tree->getChild(i));
    if (std::vector<std::unique_ptr<MatchExpression>>* children = tree->getChildVector()) {
        std::sort(children->begin(), children->end(),
                  [](const std::unique_ptr<MatchExpression>& lhs,
                     const std::unique_ptr<MatchExpression>& rhs) {
                      return matchExpressionLessThan(lhs.get(), rhs.get());
                  });
    }
}

// Yields the order sortTree would give, but in a separate structure, leaving the tree untouched.
// The view only borrows the nodes, so the tree has to outlive it. The child vector is asked for
// only to learn whether this kind of node may be reordered.
CanonicalQuery::SortedView CanonicalQuery::sortedView(const MatchExpression* tree) {
    SortedView view;
    view.node = tree;
    const std::size_t numChildren = tree->numChildren();
    view.children.reserve(numChildren);
    for (std::size_t i = 0; i < numChildren; ++i)
        view.children.push_back(sortedView(tree->getChild(i)));
    // The same sort over the same sequence with the same outcomes as
    // sortTree's matchExpressionLessThan, so ties end in the same order. The
    // shape encodings are made only for the pairs that kind and path leave
    // tied.
    if (const_cast<MatchExpression*>(tree)->getChildVector()) {
        std::sort(view.children.begin(), view.children.end(), [](const SortedView& lhs, const SortedView& rhs) {
            if (lhs.node->matchType() != rhs.node->matchType())
                return lhs.node->matchType() < rhs.node->matchType();
            const int pathCmp = lhs.node->path().compare(rhs.node->path());
            if (pathCmp != 0)
                return pathCmp < 0;
            std::string lhsKey;
            std::string rhsKey;
            encodeSortedView(lhs, &lhsKey);
            encodeSortedView(rhs, &rhsKey);
            return StringData(lhsKey).compare(StringData(rhsKey)) < 0;
        });
    }
    return view;
}

// Has to write exactly what encodeTree writes for the same tree once sorted; a change to the
// format of one must be made in the other, or the two sorts would order tied siblings differently.
void CanonicalQuery::encodeSortedView(const SortedView& view, std::string* keyOut) {
    keyOut->append(kindCode(view.node->matchType()));
    encodeString(view.node->path(), keyOut);
    if (view.children.empty())
        return;
    keyOut->push_back('[');
    for (const SortedView& child : view.children)
        encodeSortedView(child, keyOut);
    keyOut->push_back(']');
}

// Orders by kind number, then path, then encoded shape, and builds the two strings only when the
// first two tie. Values take no part: {a: 1} and {a: 2} compare as equal, so neither is less,
// which std::sort requires of equal elements. Their relative order after the sort is unspecified.
bool CanonicalQuery::matchExpressionLessThan(const MatchExpression* lhs,
                                             const MatchExpression* rhs) {
    if (lhs->matchType() != rhs->matchType())
        return lhs->matchType() < rhs->matchType();
    const int pathCmp = lhs->path().compare(rhs->path());
    if (pathCmp != 0)
        return pathCmp < 0;
    std::string lhsKey;
    std::string rhsKey;
    encodeTree(lhs, &lhsKey);
    encodeTree(rhs, &rhsKey);
    return StringData(lhsKey).compare(StringData(rhsKey)) < 0;
}

Status CanonicalQuery::isValid(const MatchExpression* root, const LiteParsedQuery& parsed) {
    // A lone node of another kind holds neither a $text nor a geoNear.
    if (root->numChildren() == 0 && root->matchType() != MatchExpression::TEXT &&
        root->matchType() != MatchExpression::GEO_NEAR)
        return Status::OK();
    // Both counts cover the whole tree, so two $text nodes are refused even in different branches
    // of an OR.
    const std::size_t numText = countNodes(root, MatchExpression::TEXT);
    if (numText > 1)
        return badCanonicalQuery("Too many text expressions");
    if (numText == 1 && hasNodeBelowNor(root, MatchExpression::TEXT, false))
        return badCanonicalQuery("text expression not allowed in nor");

    const std::size_t numGeoNear = countNodes(root, MatchExpression::GEO_NEAR);
    if (numGeoNear > 1)
        return badCanonicalQuery("Too many geoNear expressions");
    // A geoNear passes as the root itself or as a direct child of a root AND. One inside an OR, or
    // deeper down, is refused.
    if (numGeoNear == 1 && root->matchType() != MatchExpression::GEO_NEAR) {
        bool topLevel = false;
        if (root->matchType() == MatchExpression::AND) {
            for (std::size_t i = 0; i < root->numChildren(); ++i) {
                if (root->getChild(i)->matchType() == MatchExpression::GEO_NEAR)
                    topLevel = true;
            }
        }
        if (!topLevel)
            return badCanonicalQuery("geoNear must be top-level expr");
    }

    // What follows restricts text queries only. As the geoNear tests have already run, a query
    // with a $text and a misplaced geoNear reports the misplacement, not the combination.
    if (numText == 0)
        return Status::OK();
    if (numGeoNear > 0)
        return badCanonicalQuery("text and geoNear not allowed in same query");
    if (parsed.getSort().hasFieldNamed("$natural"))
        return badCanonicalQuery("text expression not allowed with $natural sort order");
    if (!parsed.getHint().isEmpty())
        return badCanonicalQuery("text and hint not allowed in same query");
    if (parsed.isSnapshot())
        return badCanonicalQuery("text and snapshot not allowed in same query");
    return Status::OK();
}

// Writes kind, path and then the children in brackets, but no values. A node with code eq and path
// a gives eqa, and two such leaves a and b below a node with code an and an empty path give
// an,[eqa,eqb,]. Children are taken in tree order, so the result identifies a shape only after
// sortTree.
void CanonicalQuery::encodeTree(const MatchExpression* tree, std::string* keyOut) {
    keyOut->append(kindCode(tree->matchType()));
    encodeString(tree->path(), keyOut);
    const std::size_t numChildren = tree->numChildren();
    if (numChildren == 0)
        return;
    keyOut->push_back('[');
    for (std::size_t i = 0; i < numChildren; ++i)
        encodeTree(tree->getChild(i), keyOut);
    keyOut->push_back(']');
}

const PlanCacheKey& CanonicalQuery::getPlanCacheKey() const {
    // The key is made inside a const method, so several threads may ask at once: call_once lets
    // one build it while the others wait. The returned reference points into this object and is
    // valid as long as it lives.
    std::call_once(_cacheKeyMade, [this] { generateCacheKey(); });
    return _cacheKey;
}

void CanonicalQuery::generateCacheKey() const {
    _cacheKey.clear();
    encodeTree(_root.get(), &_cacheKey);

    // Sort fields keep their order, since it changes the meaning. {a: 1, b: -1} adds aa,db, to the
    // key: a direction letter, then the terminated name. The text score test comes first, and
    // whatever is neither that nor the number 1 counts as descending.
    for (BSONObjIterator it(_pq.getSort()); it.hasMore();) {
        const BSONElement elt = it.next();
        if (LiteParsedQuery::isTextScoreMeta(elt))
            _cacheKey.push_back('t');
        else if (elt.isNumber() && elt.numberInt() == 1)
            _cacheKey.push_back('a');
        else
            _cacheKey.push_back('d');
        encodeString(elt.fieldNameSlice(), &_cacheKey);
    }

    const BSONObj& proj = _pq.getProj();
    // Unlike the filter, the projection puts its values into the key along with the names. Fields
    // go in as written, so {a: 1, b: 1} and {b: 1, a: 1} give different keys.
    if (!proj.isEmpty()) {
        _cacheKey.push_back('p');
        for (BSONObjIterator it(proj); it.hasMore();) {
            const BSONElement elt = it.next();
            encodeString(elt.toString(false), &_cacheKey);
            encodeString(elt.fieldNameSlice(), &_cacheKey);
        }
    }
}

// Needs a finished query, because it dereferences _root.
std::string CanonicalQuery::toString() const {
    StringBuilder ss;
    ss << "ns=" << StringData(_pq.getNs()) << " limit=" << _pq.getNumToReturn()
       << " skip=" << _pq.getSkip() << '\n';
    ss << "Tree: " << StringData(_root->toString());
    ss << "Sort: " << StringData(_pq.getSort().toString()) << '\n';
    ss << "Proj: " << StringData(_pq.getProj().toString()) << '\n';
    return ss.str();
}

bool CanonicalQuery::isIdEqualityToSimpleValue(const BSONObj& query) {
    const BSONElement first = query.firstElement();
    // The type is tested before the name, so an empty query is refused at its end marker.
    if (!isSimpleIdValue(first) || !isIdFieldName(first.fieldName()))
        return false;
    // The element is rebuilt with the known name size, 4 bytes with the terminator, so the name
    // need not be measured again.
    const BSONElement id(first.rawdata(), static_cast<int>(sizeof("_id")), BSONElement::FieldNameSizeTag{});
    // Shows by size alone that no second field follows. An empty document takes 5 bytes and a
    // 32-bit _id takes 9 (type 1, name 4, value 4), so {_id: 7} with such a value has 14 bytes;
    // any further field makes the document longer.
    return query.objsize() == BSONObj().objsize() + id.size();
}

// Looser than isIdEqualityToSimpleValue: $isolated or $atomic may accompany the _id, before or
// after it. {_id: 5, $isolated: 1} passes, {_id: 5, a: 1} does not.
bool CanonicalQuery::isSimpleIdQuery(const BSONObj& query) {
    // At most two fields, counted in the one pass over them.
    int fields = 0;
    bool hasId = false;
    for (BSONObjIterator it(query); it.hasMore();) {
        if (++fields > 2)
            return false;
        const BSONElement elt = it.next();
        if (isIdFieldName(elt.fieldName())) {
            if (!isSimpleIdValue(elt))
                return false;
            hasId = true;
        } else if (const StringData name = elt.fieldNameSlice(); name != "$isolated" && name != "$atomic") {
            return false;
        }
    }
    // Still false for an empty query and for one that holds only $isolated or $atomic.
    return hasId;
}

}  // namespace telvo
