// FTSQuery, the parsed search string of a $text query for one language: the
// positive terms the text index is scanned for (stemmed, stop words dropped,
// repeats kept, in order), the negated terms, and the phrases that must or
// must not occur (the quoted bytes, ASCII letters lower-cased, nothing else
// changed).
//
// A value type: a copy owns its own containers; the language it points to is
// a process-wide object it does not own. A query is parsed by one thread and
// only read afterwards.
#pragma once

#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "telvo/foundation/status.h"
#include "telvo/foundation/string_data.h"

namespace telvo {
namespace fts {

class FTSLanguage;
class Stemmer;
class StopWords;

// A copy of text with the ASCII letters A to Z lower-cased; every other byte
// stays.
std::string toLowerAscii(StringData text);

class FTSQuery {
public:
    // Parses query in the version-2 language named language. An unknown
    // language is the registry's BadValue, unchanged; the query then holds
    // only the search string. Nothing in the search string is an error: "-"
    // negates the next word when whitespace (or the start) precedes it, double
    // quotes delimit a phrase, an unclosed phrase is dropped.
    Status parse(const std::string& query, StringData language);

    const std::vector<std::string>& getTerms() const {
        return _terms;
    }
    const std::unordered_set<std::string>& getNegatedTerms() const {
        return _negatedTerms;
    }
    const std::vector<std::string>& getPhrases() const {
        return _phrases;
    }
    const std::vector<std::string>& getNegatedPhrases() const {
        return _negatedPhrases;
    }
    // Null until parse has resolved the language.
    const FTSLanguage* getLanguage() const {
        return _language;
    }

    // "FTSQuery\n" and one labelled line per list, each list written as its
    // distinct values in ascending byte order joined by ", ".
    std::string debugString() const;
    // The four lists sorted the same way, joined by "|" within and "||"
    // between, without labels.
    std::string toCompactString() const;

private:
    void _addTerm(const StopWords* stopWords, Stemmer& stemmer, StringData token, bool negated);

    std::string _search;
    const FTSLanguage* _language = nullptr;
    std::vector<std::string> _terms;
    std::unordered_set<std::string> _negatedTerms;
    std::vector<std::string> _phrases;
    std::vector<std::string> _negatedPhrases;
};

}  // namespace fts
}  // namespace telvo
