// WhereMatchExpression: the node of a $where predicate. It borrows a pooled
// scope of the process's script engine for the database of its namespace and
// the set of users the current client has authenticated, compiles the code
// once, and for every document publishes the document as the read-only
// global "obj" (and as the function's receiver) and runs the function. A run
// stops, like every script of the operation, when the operation is killed or
// passes its time limit, and at most after kMaximumRunMillis.
//
// parseWhereOperator is the matcher's $where parser; the initializer
// "MatchExpressionWhere" installs it at start-up. While no script engine is
// set up (globalScriptEngine is null) a $where is refused as scripting
// disabled: "no globalScriptEngine in $where parsing".
//
// A node and its scope are used by the thread that runs the query.
#pragma once

#include <memory>
#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/matcher/expression_parser.h"
#include "telvo/foundation/status.h"
#include "telvo/scripting/engine.h"

namespace telvo {

class WhereMatchExpression : public MatchExpression {
public:
    // The longest one document's run may take.
    static constexpr int kMaximumRunMillis = 60000;

    WhereMatchExpression() : MatchExpression(WHERE) {}
    ~WhereMatchExpression() override;

    // BadValue for an empty namespace or code, or code that does not compile.
    Status init(StringData ns, StringData code, const BSONObj& scope);

    std::unique_ptr<MatchExpression> shallowClone() const override;
    bool equivalent(const MatchExpression* other) const override;
    // The user assertions of Scope::invoke when the function fails.
    bool matches(MatchableDocument* document, MatchDetails* details = nullptr) const override;
    bool matchesSingleElement(const BSONElement&) const override {
        return false;
    }
    void debugString(StringBuilder& debug, int level = 0) const override;

private:
    std::string _ns;
    std::string _code;
    BSONObj _userScope;
    std::unique_ptr<Scope> _scope;
    ScriptingFunction _func = 0;
};

StatusWithMatchExpression parseWhereOperator(const BSONElement& where);

}  // namespace telvo
