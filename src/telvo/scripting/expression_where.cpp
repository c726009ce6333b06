/*
 * Builds the match node of a $where element and runs its code against documents.
 * parseWhereOperator takes the namespace from the current client's context and hands it with the
 * code to init, which copies its input, borrows a scope and compiles. matches depends on the scope
 * and function number that init left behind, so a node is usable only after init succeeded.
 * Parsing reports its own refusals as a status, while a failing run throws out of matches.
 */
#include "telvo/scripting/expression_where.h"

#include <algorithm>

#include "telvo/db/auth/authorization_session.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/matcher/expression_parser_extensions.h"
#include "telvo/db/matcher/matchable.h"
#include "telvo/db/operation/client.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/foundation/global_initializer_registerer.h"

namespace telvo {

WhereMatchExpression::~WhereMatchExpression() {
    // The scope goes back to the engine's pool before anything else goes.
    _scope.reset();
}

Status WhereMatchExpression::init(StringData ns, StringData code, const BSONObj& scope) {
    if (ns.empty())
        return Status(ErrorCode::BadValue, "ns for $where cannot be empty");
    if (code.empty())
        return Status(ErrorCode::BadValue, "code for $where cannot be empty");
    _ns = ns.toString();
    _code = code.toString();
    // Takes an owned copy, since the node can outlive the buffer the query was parsed from.
    _userScope = scope.getOwned();

    // The database is the part before the first dot: "test.where" gives "test", and a name without
    // a dot gives an empty database name.
    const std::size_t dot = _ns.find('.');
    const std::string dbName = dot == std::string::npos ? std::string() : _ns.substr(0, dot);
    std::string userToken;
    if (Client* client = currentClientOrNull())
        if (AuthorizationSession* session = client->getAuthorizationSession())
            userToken = session->authenticatedUserNamesText();
    // On a repeated init the old scope goes back first; assigning directly would hold two scopes
    // at once, as the new one is fetched before the old one is dropped.
    _scope.reset();
    _scope = globalScriptEngine->getPooledScope(dbName, "where" + userToken);
    // The number is an entry in this scope's own function cache and means nothing in another
    // scope; 0 stands for no function.
    _func = _scope->createFunction(_code.c_str());
    if (!_func)
        return Status(ErrorCode::BadValue, "$where compile error");
    return Status::OK();
}

std::unique_ptr<MatchExpression> WhereMatchExpression::shallowClone() const {
    // Runs init again rather than copying members, so the copy borrows its own scope and compiles
    // the code there.
    auto copy = std::make_unique<WhereMatchExpression>();
    (void)copy->init(_ns, _code, _userScope);
    cloneTagInto(*copy);
    return copy;
}

bool WhereMatchExpression::equivalent(const MatchExpression* other) const {
    // Must come before the cast, which is unchecked.
    if (other->matchType() != WHERE)
        return false;
    const auto* where = static_cast<const WhereMatchExpression*>(other);
    return _ns == where->_ns && _code == where->_code && _userScope.equal(where->_userScope);
}

bool WhereMatchExpression::matches(MatchableDocument* document, MatchDetails*) const {
    verify(_func);
    const BSONObj obj = document->toBSON();
    // Set again for every document, so a value the code assigned to one of these globals does not
    // carry over to the next. invokePredicate sets "obj" afterwards, so the document wins over a
    // scope field of that name.
    if (!_userScope.isEmpty())
        _scope->init(&_userScope);
    return _scope->invokePredicate(_func, obj, kMaximumRunMillis);
}

void WhereMatchExpression::debugString(StringBuilder& debug, int level) const {
    debugAddSpace(debug, level);
    debug << "$where\n";
    debugAddSpace(debug, level + 1);
    debug << "ns: " << _ns << "\n";
    debugAddSpace(debug, level + 1);
    debug << "code: " << _code << "\n";
    debugAddSpace(debug, level + 1);
    debug << "scope: " << _userScope.toString() << "\n";
}

StatusWithMatchExpression parseWhereOperator(const BSONElement& where) {
    // The order decides which error is seen: without a context the answer is NoClientContext even
    // when the engine is missing too.
    Client* client = currentClientOrNull();
    if (!client)
        return StatusWithMatchExpression(ErrorCode::BadValue, "no current client needed for $where");
    Client::Context* context = client->getContext();
    if (!context)
        return StatusWithMatchExpression(ErrorCode::NoClientContext, "no context in $where parsing");
    const StringData ns(context->ns());
    if (ns.empty())
        return StatusWithMatchExpression(ErrorCode::BadValue, "no ns in $where parsing");
    if (!globalScriptEngine)
        return StatusWithMatchExpression(ErrorCode::BadValue, "no globalScriptEngine in $where parsing");

    auto node = std::make_unique<WhereMatchExpression>();
    Status status = Status::OK();
    switch (where.type()) {
        case String:
        case Code:
            // The stored size counts the closing zero byte: "this.a" has size 7 and 6 characters.
            // The max turns a size of 0 into an empty code, which init refuses, instead of a
            // negative length.
            status = node->init(ns, StringData(where.valuestr(), std::max(where.valuestrsize() - 1, 0)), BSONObj());
            break;
        case CodeWScope:
            status = node->init(ns, StringData(where.codeWScopeCode(), std::max(where.codeWScopeCodeLen() - 1, 0)),
                                where.codeWScopeObject());
            break;
        default:
            return StatusWithMatchExpression(ErrorCode::BadValue, "$where got bad type");
    }
    if (!status.isOK())
        return StatusWithMatchExpression(status);
    return StatusWithMatchExpression(std::unique_ptr<MatchExpression>(std::move(node)));
}

TELVO_INITIALIZER(MatchExpressionWhere)(InitializerContext*) {
    return installWhereParser(parseWhereOperator);
}

}  // namespace telvo
