#include "telvo/db/ops/modifier_pull.h"

#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/bsontypes.h"
#include "telvo/bson/mutable/document.h"
#include "telvo/db/matcher/expression.h"
#include "telvo/db/matcher/expression_parser.h"
#include "telvo/db/ops/array_modifier_support.h"
#include "telvo/db/ops/log_builder.h"
#include "telvo/db/ops/path_support.h"

namespace telvo {

struct ModifierPull::PreparedState {
    explicit PreparedState(MutableDocument& targetDoc) : doc(targetDoc) {}

    MutableDocument& doc;
    std::size_t idxFound = 0;
    Element elemFound;
    std::vector<Element> elementsToRemove;
    bool noOp = false;
};

ModifierPull::ModifierPull() = default;

ModifierPull::~ModifierPull() = default;

Status ModifierPull::init(const BSONElement& modExpr, const Options&, bool* positional) {
    Status status = pathsupport::parseModifierPath(modExpr, &_fieldRef, &_posDollar, positional);
    if (!status.isOK())
        return status;

    _argument = modExpr;
    if (modExpr.type() == Object) {
        _queryDoc = modExpr.embeddedObject();
        if (_queryDoc.firstElement().matchOperator() != 0) {
            _matchWholeValue = true;
            _queryDoc = modExpr.wrapWithName("");
        }
    } else if (modExpr.type() == RegEx) {
        _matchWholeValue = true;
        _queryDoc = modExpr.wrapWithName("");
    } else {
        return Status::OK();
    }

    StatusWithMatchExpression parsed = MatchExpressionParser::parse(_queryDoc);
    if (!parsed.isOK())
        return parsed.getStatus();
    _matchExpr = std::move(parsed.getValue());
    return Status::OK();
}

bool ModifierPull::memberMatches(Element member) const {
    if (!_matchExpr)
        return member.compareWithBSONElement(_argument, false) == 0;
    if (_matchWholeValue)
        return _matchExpr->matchesBSON(array_modifier::wrapWithEmptyName(member));
    if (member.getType() != Object)
        return false;
    return _matchExpr->matchesBSON(array_modifier::memberAsDocument(member));
}

Status ModifierPull::prepare(Element root, StringData matchedField, ExecInfo* execInfo) {
    _preparedState = std::make_unique<PreparedState>(root.getDocument());
    PreparedState& state = *_preparedState;
    Status status = pathsupport::findTarget(&_fieldRef, _posDollar, matchedField, root,
                                               &state.idxFound, &state.elemFound);
    if (!status.isOK())
        return status;

    execInfo->fieldRef[0] = &_fieldRef;

    if (!pathsupport::wholePathExists(_fieldRef, state.idxFound, state.elemFound)) {
        state.noOp = execInfo->noOp = true;
        return Status::OK();
    }
    if (state.elemFound.getType() != Array)
        return Status(ErrorCode::BadValue, "Cannot apply $pull to a non-array value");

    for (Element member = state.elemFound.leftChild(); member.ok(); member = member.rightSibling())
        if (memberMatches(member))
            state.elementsToRemove.push_back(member);
    if (state.elementsToRemove.empty())
        state.noOp = execInfo->noOp = true;
    return Status::OK();
}

Status ModifierPull::apply() const {
    array_modifier::removeMembers(_preparedState->elementsToRemove);
    return Status::OK();
}

Status ModifierPull::log(LogBuilder* logBuilder) const {
    const PreparedState& state = *_preparedState;
    if (!pathsupport::wholePathExists(_fieldRef, state.idxFound, state.elemFound))
        return logBuilder->addToUnsets(_fieldRef.dottedField());

    return array_modifier::logArrayMembers(
        logBuilder, _fieldRef, state.elemFound, "cannot create details for $pull mod",
        [](const Status&) {
            return Status(ErrorCode::BadValue, "could not append entry for $pull log");
        });
}

}  // namespace telvo
