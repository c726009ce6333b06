/*
 * Turns the object under $text into a TEXT match node and hooks that parser into the matcher
 * through a start-up initializer. The checks run from the search string to the language to the
 * field count, and the first that fails decides the error. Only an object that passes them all
 * reaches TextMatchExpression::init, whose own failure status is handed on unchanged.
 */
#include "telvo/db/fts/fts_text_operator.h"

#include <memory>
#include <string>

#include "telvo/db/fts/fts_language.h"
#include "telvo/db/matcher/expression_parser_extensions.h"
#include "telvo/db/matcher/expression_text.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/foundation/global_initializer_registerer.h"

namespace telvo {

StatusWithMatchExpression parseTextOperator(const BSONObj& textObject) {
    const BSONElement search = textObject.getField("$search");
    if (search.type() != String)
        return StatusWithMatchExpression(ErrorCode::BadValue, "$search needs a String");

    std::string language;
    int expectedFields = 1;
    const BSONElement languageElement = textObject.getField("$language");
    if (!languageElement.eoo()) {
        expectedFields = 2;
        if (languageElement.type() != String)
            return StatusWithMatchExpression(ErrorCode::BadValue, "$language needs a String");
        language = languageElement.String();
        if (!fts::FTSLanguage::make(language, fts::TEXT_INDEX_VERSION_2).isOK())
            return StatusWithMatchExpression(ErrorCode::BadValue, "$language specifies unsupported language");
    }
    // A count is enough to find a stray or repeated field, since the expected ones are known to be
    // present: {$search: 'a', foo: 1} has 2 fields against 1 expected.
    if (textObject.nFields() != expectedFields)
        return StatusWithMatchExpression(ErrorCode::BadValue, "extra fields in $text");

    auto node = std::make_unique<TextMatchExpression>();
    const Status status = node->init(search.String(), language);
    if (!status.isOK())
        return StatusWithMatchExpression(status);
    return StatusWithMatchExpression(std::unique_ptr<MatchExpression>(std::move(node)));
}

TELVO_INITIALIZER(MatchExpressionParserText)(InitializerContext*) {
    return installTextParser(parseTextOperator);
}

}  // namespace telvo
