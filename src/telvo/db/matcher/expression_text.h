// TextMatchExpression, the leaf of a predicate tree that stands for a $text
// search: it carries the search text and the language the query names (empty
// for the text index's default language) for the planner and the text stage,
// which do the searching. Its path is always "_fts" and it accepts every
// value offered to it, a missing one included: on its own it filters
// nothing.
//
// The node is read-only after init and may be matched from several threads.
// The $text operator is parsed into it by the text-search area's hook.
#pragma once

#include <memory>
#include <string>

#include "telvo/db/matcher/expression_leaf.h"

namespace telvo {

class TextMatchExpression : public LeafMatchExpression {
public:
    TextMatchExpression() : LeafMatchExpression(TEXT) {}

    // Copies both strings and sets the path "_fts".
    Status init(const std::string& query, const std::string& language);

    bool matchesSingleElement(const BSONElement&) const override {
        return true;
    }
    // A TEXT node with the same query and language, byte for byte.
    bool equivalent(const MatchExpression* other) const override;
    void debugString(StringBuilder& debug, int level = 0) const override;
    std::unique_ptr<MatchExpression> shallowClone() const override;

    const std::string& getQuery() const {
        return _query;
    }
    const std::string& getLanguage() const {
        return _language;
    }

private:
    std::string _query;
    std::string _language;
};

}  // namespace telvo
