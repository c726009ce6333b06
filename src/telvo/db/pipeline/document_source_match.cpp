/*
 * Filters documents through a matcher and derives from its query a weaker one that can run ahead
 * of a redaction. Creation checks the query for forbidden operators before building the matcher,
 * and getNext pulls from the source until a document matches. Merging with a following match
 * replaces the matcher by one for both queries. The derived query is built by functions that call
 * each other along the nesting of the query; they leave out whatever cannot be decided early, so
 * it may let through more documents than the full query but must not reject one that the full
 * query would accept.
 */
#include "telvo/db/pipeline/document_source_match.h"

#include <cctype>
#include <vector>

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

bool isObjectOrArray(const BSONElement& element) {
    return element.type() == Object || element.type() == Array;
}

// Whether found holds for an element of the query at any depth. Each element
// is asked before the documents and arrays it holds, and those before the
// elements that follow it. The walk keeps its own stack, so that a query
// nested deep costs no call depth.
template <typename Found>
bool anyElementAtAnyDepth(const BSONObj& query, const Found& found) {
    std::vector<BSONObjIterator> open{BSONObjIterator(query)};
    while (!open.empty()) {
        // A finished level is removed, and the walk goes on in the level that holds it, just after
        // the nested document.
        if (!open.back().hasMore()) {
            open.pop_back();
            continue;
        }
        // The iterator advances before a nested level is pushed, so the outer level later resumes
        // at the next element. The element is held by value because the push may move the
        // iterators in the vector.
        const BSONElement element = open.back().next();
        if (found(element))
            return true;
        if (isObjectOrArray(element))
            open.emplace_back(element.embeddedObject());
    }
    return false;
}

// Operators that would let a query into documents the aggregation stage must
// not run, checked on each element before descending into it.
void checkMatchOperatorsAllowed(const BSONObj& query) {
    // The callback returns false for each element so that the walk covers the whole query; it ends
    // early only through an error, and its result carries no information.
    anyElementAtAnyDepth(query, [](const BSONElement& element) {
        const StringData name = element.fieldNameSlice();
        uassert(16395, "$where is not allowed inside of a $match aggregation expression",
                name != "$where");
        uassert(16424, "$near is not allowed inside of a $match aggregation expression",
                name != "$near");
        uassert(16426, "$nearSphere is not allowed inside of a $match aggregation expression",
                name != "$nearSphere");
        return false;
    });
}

// A value a redaction can hide behind: the operator cannot be decided on it
// before the redaction.
bool isUnsafeOperand(const BSONElement& element) {
    switch (element.type()) {
        case Object:
        case Array:
        case Undefined:
        case Null:
            return true;
        default:
            return false;
    }
}

// A dotted path with an all-digit component can address an array element.
bool isRedactUnsafePath(StringData path) {
    // Looks at one component at a time. "a.0.b" is unsafe because of "0", while "a0.b" is not, as
    // "a0" has a letter. Empty components are skipped, and the <= lets the loop finish on a path
    // that ends in a dot.
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = start;
        while (end < path.size() && path[end] != '.')
            ++end;
        if (end > start) {
            bool allDigits = true;
            for (std::size_t i = start; i < end; ++i)
                allDigits = allDigits && std::isdigit(static_cast<unsigned char>(path[i]));
            if (allDigits)
                return true;
        }
        start = end + 1;
    }
    return false;
}

BSONObj redactSafeTopLevel(const BSONObj& query);

// Operators on one field must all hold, so leaving one out only weakens the condition: {$gt: 3,
// $ne: 5} becomes {$gt: 3}. An empty result tells the caller to drop the field.
BSONObj redactSafeOperators(const BSONObj& operators) {
    BSONObjBuilder safe;
    BSONObjIterator it(operators);
    while (it.hasMore()) {
        BSONElement element = it.next();
        StringData name = element.fieldNameSlice();
        // A name without $ means that the object is a literal subdocument to compare with, as in
        // {a: {b: 1}}, and none of it is kept.
        if (name.empty() || name[0] != '$')
            continue;
        switch (element.matchOperator()) {
            case BSONObj::opLT:
            case BSONObj::opLTE:
            case BSONObj::opGT:
            case BSONObj::opGTE:
                if (!isUnsafeOperand(element))
                    safe.append(element);
                break;
            // The listed values are alternatives, so one unsafe value rules out the whole
            // operator. Cutting [1, null] down to [1] would reject documents that match through
            // null.
            case BSONObj::opIN: {
                bool allSafe = isObjectOrArray(element);
                if (allSafe) {
                    BSONObjIterator values(element.embeddedObject());
                    while (values.hasMore())
                        allSafe = allSafe && !isUnsafeOperand(values.next());
                }
                if (allSafe)
                    safe.append(element);
                break;
            }
            // Here all values are required, so unsafe ones can be left out singly: [1, null]
            // becomes [1]. If nothing remains, the operator is dropped.
            case BSONObj::opALL: {
                if (!isObjectOrArray(element))
                    break;
                BSONArrayBuilder kept;
                bool anyKept = false;
                BSONObjIterator values(element.embeddedObject());
                while (values.hasMore()) {
                    BSONElement value = values.next();
                    if (isUnsafeOperand(value))
                        continue;
                    kept.append(value);
                    anyKept = true;
                }
                if (anyKept)
                    safe.appendArray(name, kept.arr());
                break;
            }
            case BSONObj::opMOD:
            case BSONObj::opTYPE:
            case BSONObj::opREGEX:
            case BSONObj::opOPTIONS:
                safe.append(element);
                break;
            case BSONObj::opELEM_MATCH: {
                if (element.type() != Object)
                    break;
                BSONObj inner = element.embeddedObject();
                // The first field name decides whether the inner document holds operators on the
                // element itself or conditions on its fields. An empty one yields an empty portion
                // either way and is dropped.
                StringData first = inner.firstElement().fieldNameSlice();
                BSONObj portion = (!first.empty() && first[0] == '$') ? redactSafeOperators(inner)
                                                                      : redactSafeTopLevel(inner);
                if (!portion.isEmpty())
                    safe.append(name, portion);
                break;
            }
            default:
                break;
        }
    }
    return safe.obj();
}

// The portions of the clauses of a "$or" or "$and" array, in order.
std::vector<BSONObj> redactSafeClauses(const BSONElement& clauses) {
    // The result has one entry for each clause. A clause that is not an object gives an empty
    // portion instead of being skipped, so that "$or" can see that a clause was lost.
    std::vector<BSONObj> portions;
    if (!isObjectOrArray(clauses))
        return portions;
    BSONObjIterator it(clauses.embeddedObject());
    while (it.hasMore()) {
        BSONElement clause = it.next();
        portions.push_back(clause.type() == Object ? redactSafeTopLevel(clause.embeddedObject())
                                                   : BSONObj());
    }
    return portions;
}

BSONObj redactSafeTopLevel(const BSONObj& query) {
    BSONObjBuilder safe;
    BSONObjIterator it(query);
    while (it.hasMore()) {
        BSONElement element = it.next();
        StringData name = element.fieldNameSlice();
        if (!name.empty() && name[0] == '$') {
            if (name == "$or") {
                std::vector<BSONObj> portions = redactSafeClauses(element);
                // An "$or" survives only if every clause keeps something. For [{a: 1}, {b: null}]
                // the second portion is empty, and keeping {a: 1} alone would reject documents
                // that match through b. An "$and" of the same clauses can keep {a: 1}.
                bool everyClauseKept = !portions.empty();
                for (const BSONObj& portion : portions)
                    everyClauseKept = everyClauseKept && !portion.isEmpty();
                if (everyClauseKept)
                    safe.appendArrayOfObjects(name, portions);
            } else if (name == "$and") {
                std::vector<BSONObj> kept;
                for (BSONObj& portion : redactSafeClauses(element))
                    if (!portion.isEmpty())
                        kept.push_back(std::move(portion));
                if (!kept.empty())
                    safe.appendArrayOfObjects(name, kept);
            }
            // Any other top-level operator, such as "$nor", is left out.
            continue;
        }
        if (isRedactUnsafePath(name))
            continue;
        if (element.type() == Object) {
            BSONObj portion = redactSafeOperators(element.embeddedObject());
            // Appending an empty portion would turn the field into a comparison with an empty
            // document, which is stricter than the original condition.
            if (!portion.isEmpty())
                safe.append(name, portion);
        } else if (!isUnsafeOperand(element)) {
            safe.append(element);
        }
    }
    return safe.obj();
}

}  // namespace

// The matcher gets an owned copy because the query may point into the buffer of the stage document
// it was parsed from.
DocumentSourceMatch::DocumentSourceMatch(const BSONObj& query, const ExpressionContextHandle& context)
    : DocumentSource(context),
      _matcher(std::make_unique<Matcher2>(query.getOwned())),
      _hasTextClause(isTextQuery(query)) {}

DocumentSourceHandle DocumentSourceMatch::createFromBson(const BSONElement& spec,
                                                         const ExpressionContextHandle& context) {
    uassert(15959, "the match filter must be an expression in an object", spec.type() == Object);
    BSONObj query = spec.embeddedObject();
    checkMatchOperatorsAllowed(query);
    return new DocumentSourceMatch(query, context);
}

std::optional<Document> DocumentSourceMatch::getNext() {
    expressionContext->checkForInterrupt();
    // A $text clause cannot be decided document by document here, so reaching this point with one
    // is an internal error and not a user error.
    massert(17309, "Should never call getNext on a $match stage with $text clause", !_hasTextClause);
    verify(pSource);
    while (std::optional<Document> next = pSource->getNext()) {
        if (_matcher->matches(next->toBson()))
            return next;
    }
    return std::nullopt;
}

const char* DocumentSourceMatch::getSourceName() const {
    return "$match";
}

// A stage with $text refuses any source, so it can stand only where none is set on it.
void DocumentSourceMatch::setSource(DocumentSource* source) {
    uassert(17313, "$match with $text is only allowed as the first pipeline stage", !_hasTextClause);
    DocumentSource::setSource(source);
}

bool DocumentSourceMatch::coalesce(const DocumentSourceHandle& next) {
    auto* nextMatch = dynamic_cast<DocumentSourceMatch*>(next.get());
    // A following $text query is not taken in. If this stage has one itself, it stays in the
    // combined query below and _hasTextClause remains correct.
    if (!nextMatch || nextMatch->_hasTextClause)
        return false;
    BSONObjBuilder combined;
    // Queries {a: 1} and {b: 2} become {$and: [{a: 1}, {b: 2}]}. Wrapping them keeps conditions on
    // the same field apart, where merging the fields would produce duplicate names.
    combined.appendArrayOfObjects("$and", {getQueryObj(), nextMatch->getQueryObj()});
    _matcher = std::make_unique<Matcher2>(combined.obj());
    return true;
}

Value DocumentSourceMatch::serialize(bool) const {
    return Value((DocumentStream() << getSourceName() << Value(getQueryObj())).done());
}

bool DocumentSourceMatch::isTextQuery(const BSONObj& query) {
    // The search covers every depth, so a $text nested inside an "$or" counts as well.
    return anyElementAtAnyDepth(query, [](const BSONElement& element) { return element.fieldNameSlice() == "$text"; });
}

BSONObj DocumentSourceMatch::querySafeBeforeRedact() const {
    return redactSafeTopLevel(getQueryObj());
}

}  // namespace telvo
