#include "telvo/db/ops/modifier_pull_all.h"

#include <algorithm>
#include <string>

#include "telvo/bson/bsontypes.h"
#include "telvo/bson/mutable/document.h"
#include "telvo/db/ops/array_modifier_support.h"
#include "telvo/db/ops/log_builder.h"
#include "telvo/db/ops/path_support.h"

namespace telvo {

struct ModifierPullAll::PreparedState {
    explicit PreparedState(MutableDocument& targetDoc) : doc(targetDoc) {}

    MutableDocument& doc;
    std::size_t idxFound = 0;
    Element elemFound;
    std::vector<Element> elementsToRemove;
};

ModifierPullAll::ModifierPullAll() = default;

ModifierPullAll::~ModifierPullAll() = default;

Status ModifierPullAll::init(const BSONElement& modExpr, const Options&, bool* positional) {
    Status status = pathsupport::parseModifierPath(modExpr, &_fieldRef, &_posDollar, positional);
    if (!status.isOK())
        return status;
    if (modExpr.type() != Array)
        return Status(ErrorCode::BadValue,
                      std::string("$pullAll requires an array argument but was given a ") +
                          typeName(modExpr.type()));
    _valuesToRemove = modExpr.Array();
    return Status::OK();
}

Status ModifierPullAll::prepare(Element root, StringData matchedField, ExecInfo* execInfo) {
    _preparedState = std::make_unique<PreparedState>(root.getDocument());
    PreparedState& state = *_preparedState;
    execInfo->fieldRef[0] = &_fieldRef;
    Status status = pathsupport::findTarget(&_fieldRef, _posDollar, matchedField, root,
                                               &state.idxFound, &state.elemFound);
    if (!status.isOK())
        return status;

    if (!pathsupport::wholePathExists(_fieldRef, state.idxFound, state.elemFound)) {
        execInfo->noOp = true;
        return Status::OK();
    }

    if (state.elemFound.getType() != Array)
        return Status(ErrorCode::BadValue,
                      "Can only apply $pullAll to an array. " +
                          array_modifier::idElementText(root) +
                          " has the field " + state.elemFound.getFieldName().toString() +
                          " of non-array type " + typeName(state.elemFound.getType()));

    for (Element member = state.elemFound.leftChild(); member.ok();
         member = member.rightSibling()) {
        const bool toRemove =
            std::any_of(_valuesToRemove.begin(), _valuesToRemove.end(),
                        [&](const BSONElement& value) {
                            return member.compareWithBSONElement(value, false) == 0;
                        });
        if (toRemove)
            state.elementsToRemove.push_back(member);
    }
    if (state.elementsToRemove.empty())
        execInfo->noOp = true;
    return Status::OK();
}

Status ModifierPullAll::apply() const {
    array_modifier::removeMembers(_preparedState->elementsToRemove);
    return Status::OK();
}

Status ModifierPullAll::log(LogBuilder* logBuilder) const {
    return array_modifier::logArrayOrUnset(logBuilder, _fieldRef, _preparedState->idxFound,
                                           _preparedState->elemFound, "$pullAll");
}

}  // namespace telvo
