// ParsedFilter: a match expression parsed from JSON in a test, kept together with
// the query document it points into; a parse error fails the test. For
// tests only.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "telvo/bson/json.h"
#include "telvo/db/matcher/expression_parser.h"

namespace telvo {

struct ParsedFilter {
    explicit ParsedFilter(const char* json) : query(fromjson(json)) {
        StatusWithMatchExpression parsed = MatchExpressionParser::parse(query);
        EXPECT_TRUE(parsed.isOK()) << json;
        expression = std::move(parsed.getValue());
    }
    const MatchExpression* get() const {
        return expression.get();
    }

    BSONObj query;
    std::unique_ptr<MatchExpression> expression;
};

}  // namespace telvo

namespace telvo {

// A filter parsed from JSON, or no filter for a null text; get answers the
// expression or null. For tests only.
struct OptionalFilter {
    explicit OptionalFilter(const char* json) {
        if (json)
            parsed = std::make_unique<ParsedFilter>(json);
    }
    const MatchExpression* get() const {
        return parsed ? parsed->get() : nullptr;
    }

    std::unique_ptr<ParsedFilter> parsed;
};

}  // namespace telvo
