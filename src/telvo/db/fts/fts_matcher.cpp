/*
 * Tests one document at a time against the negated terms and the phrases of a parsed query. Each
 * check walks the document's indexed text through a fresh FTSElementIterator and stops at the
 * first value that settles it. Negated terms go through the tokenizer and stemmer and so match by
 * stem, while phrases skip both and are looked for in the value as stored.
 */
#include "telvo/db/fts/fts_matcher.h"

#include "telvo/db/fts/fts_element_iterator.h"
#include "telvo/db/fts/tokenizer.h"
#include "telvo/util/find_ignore_case.h"

namespace telvo {
namespace fts {

FTSMatcher::FTSMatcher(const FTSQuery& query, const FTSSpec& spec)
    : _query(query), _spec(spec), _stemmer(query.getLanguage()) {}

bool FTSMatcher::hasNegativeTerm(const BSONObj& obj) const {
    if (_query.getNegatedTerms().empty())
        return false;
    FTSElementIterator it(_spec, obj);
    while (it.more()) {
        const FTSIteratorValue value = it.next();
        if (_hasNegativeTermInText(value._text))
            return true;
    }
    return false;
}

bool FTSMatcher::_hasNegativeTermInText(const std::string& text) const {
    Tokenizer tokenizer(_query.getLanguage(), text);
    while (tokenizer.more()) {
        const Token token = tokenizer.next();
        if (token.type != Token::TEXT)
            continue;
        // Negated terms never hold stop words, so none is looked up here.
        const std::string stem = _stemmer.stem(toLowerAscii(token.data));
        // The set holds stems of lower-cased words, as FTSQuery::_addTerm stored them, so the
        // token has to take the same two steps first: "Dogs" becomes "dog" and meets the term from
        // "-dogs".
        if (_query.getNegatedTerms().count(stem))
            return true;
    }
    return false;
}

bool FTSMatcher::phrasesMatch(const BSONObj& obj) const {
    for (const std::string& phrase : _query.getPhrases()) {
        if (!_documentHasPhrase(phrase, obj))
            return false;
    }
    for (const std::string& phrase : _query.getNegatedPhrases()) {
        if (_documentHasPhrase(phrase, obj))
            return false;
    }
    return true;
}

bool FTSMatcher::_documentHasPhrase(const std::string& phrase, const BSONObj& obj) const {
    FTSElementIterator it(_spec, obj);
    while (it.more()) {
        const FTSIteratorValue value = it.next();
        if (_textHasPhrase(phrase, value._text))
            return true;
    }
    return false;
}

bool FTSMatcher::_textHasPhrase(const std::string& phrase, const std::string& text) const {
    // An empty phrase is found in every value, so it asks just that the document has an indexed
    // text value.
    return findIgnoreCase(text.c_str(), phrase.c_str()) != nullptr;
}

}  // namespace fts
}  // namespace telvo
