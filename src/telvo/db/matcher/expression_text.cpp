/*
 * Fills the TEXT leaf in init and compares, prints and copies it from the two strings stored
 * there; none of these methods runs a search.
 */
#include "telvo/db/matcher/expression_text.h"

namespace telvo {

Status TextMatchExpression::init(const std::string& query, const std::string& language) {
    _query = query;
    _language = language;
    return setPath("_fts");
}

bool TextMatchExpression::equivalent(const MatchExpression* other) const {
    // This check has to precede the static_cast, which is valid only for a TEXT node.
    if (other->matchType() != TEXT)
        return false;
    const auto* text = static_cast<const TextMatchExpression*>(other);
    return text->_query == _query && text->_language == _language;
}

void TextMatchExpression::debugString(StringBuilder& debug, int level) const {
    debugAddSpace(debug, level);
    debug << "TEXT : query=" << _query << ", language = " << _language << ", tag=";
    if (const MatchExpression::TagData* tag = getTag())
        tag->debugString(&debug);
    else
        debug << "NULL";
    debug << "\n";
}

std::unique_ptr<MatchExpression> TextMatchExpression::shallowClone() const {
    auto copy = std::make_unique<TextMatchExpression>();
    copy->init(_query, _language);
    // init receives no tag, so the copy gets it in a separate step.
    cloneTagInto(*copy);
    return copy;
}

}  // namespace telvo
