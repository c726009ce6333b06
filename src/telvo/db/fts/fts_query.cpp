/*
 * Turns a search string into terms, negated terms and phrases in one pass over its tokens, and
 * renders those lists as text. parse carries two flags, one for a pending "-" and one for an open
 * quote, and hands each kept word to _addTerm. Phrases are cut from the stored search string by
 * quote offsets, not rebuilt from tokens, so their spacing and punctuation survive.
 */
#include "telvo/db/fts/fts_query.h"

#include "telvo/db/fts/fts_language.h"
#include "telvo/db/fts/stemmer.h"
#include "telvo/db/fts/stop_words.h"
#include "telvo/db/fts/tokenizer.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace fts {

namespace {

// The distinct values in ascending byte order, joined by separator.
template <class Container>
std::string sortedJoin(const Container& values, const char* separator) {
    const std::set<std::string> sorted(values.begin(), values.end());
    std::string out;
    // A flag rather than a test for empty output, because an empty phrase sorts first and still
    // needs a separator after it.
    bool first = true;
    for (const std::string& value : sorted) {
        if (!first)
            out += separator;
        first = false;
        out += value;
    }
    return out;
}

}  // namespace

std::string toLowerAscii(StringData text) {
    std::string out(text.rawData(), text.size());
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Appends to the lists without clearing them, so it expects a fresh object.
Status FTSQuery::parse(const std::string& query, StringData language) {
    _search = query;
    StatusWith<const FTSLanguage*> resolved = FTSLanguage::make(language, TEXT_INDEX_VERSION_2);
    if (!resolved.isOK())
        return resolved.getStatus();
    _language = resolved.getValue();

    const StopWords* stopWords = StopWords::getStopWords(_language);
    Stemmer stemmer(_language);

    bool inNegation = false;
    bool inPhrase = false;
    std::size_t quoteOffset = 0;

    Tokenizer tokenizer(_language, _search);
    while (tokenizer.more()) {
        const Token token = tokenizer.next();
        if (token.type == Token::TEXT) {
            // The words of a negated phrase are no terms at all.
            if (!(inPhrase && inNegation))
                _addTerm(stopWords, stemmer, token.data, inNegation);
            // Outside quotes a "-" covers one word, even a dropped stop word; inside quotes it has
            // to last until the closing quote.
            if (!inPhrase)
                inNegation = false;
        } else if (token.type == Token::DELIMITER) {
            const char c = token.data[0];
            if (c == '-') {
                // The hyphen in "e-mail" has no whitespace before it and just splits the word. In
                // "--dogs" the second hyphen changes nothing and the first still negates.
                if (!inPhrase && token.previousWhiteSpace)
                    inNegation = true;
            } else if (c == '"') {
                if (inPhrase) {
                    // For "red fox" in quotes at the start, the quotes are at 0 and 8, so 7 bytes
                    // are taken from 1. Two adjacent quotes give length 0 and an empty phrase is
                    // stored.
                    const std::string phrase =
                        toLowerAscii(StringData(_search).substr(quoteOffset + 1, token.offset - quoteOffset - 1));
                    (inNegation ? _negatedPhrases : _phrases).push_back(phrase);
                    inNegation = false;
                    inPhrase = false;
                } else {
                    inPhrase = true;
                    quoteOffset = token.offset;
                }
            }
        } else {
            invariant(false);
        }
    }
    return Status::OK();
}

void FTSQuery::_addTerm(const StopWords* stopWords, Stemmer& stemmer, StringData token, bool negated) {
    const std::string word = toLowerAscii(token);
    // Looked up before stemming, the same order scoreStringV2 uses, so query terms and scored
    // terms agree.
    if (stopWords->isStopWord(word))
        return;
    std::string term = stemmer.stem(word);
    if (negated)
        _negatedTerms.insert(std::move(term));
    else
        _terms.push_back(std::move(term));
}

std::string FTSQuery::debugString() const {
    std::string out = "FTSQuery\n";
    out += "  terms: " + sortedJoin(_terms, ", ") + "\n";
    out += "  negated terms: " + sortedJoin(_negatedTerms, ", ") + "\n";
    out += "  phrases: " + sortedJoin(_phrases, ", ") + "\n";
    out += "  negated phrases: " + sortedJoin(_negatedPhrases, ", ") + "\n";
    return out;
}

std::string FTSQuery::toCompactString() const {
    return sortedJoin(_terms, "|") + "||" + sortedJoin(_negatedTerms, "|") + "||" + sortedJoin(_phrases, "|") +
           "||" + sortedJoin(_negatedPhrases, "|");
}

}  // namespace fts
}  // namespace telvo
