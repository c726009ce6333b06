// Matcher2: a query document parsed once into a match expression, kept
// together with the document the expression points into. Built once, then
// only read; matches may run from several threads at once.
#pragma once

#include <memory>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/matcher/expression.h"

namespace telvo {

class Matcher2 {
public:
    // A query the parser refuses: UserException 16810 "bad query: " and the
    // parser's status text. The matcher keeps its own reference to (or, for
    // a view, copy of) the query.
    explicit Matcher2(const BSONObj& query);

    bool matches(const BSONObj& document, MatchDetails* details = nullptr) const {
        return _expression->matchesBSON(document, details);
    }

    const BSONObj& getQuery() const {
        return _query;
    }
    const MatchExpression* getMatchExpression() const {
        return _expression.get();
    }

private:
    BSONObj _query;
    // Declared after _query: destroyed before the document it points into.
    std::unique_ptr<MatchExpression> _expression;
};

}  // namespace telvo
