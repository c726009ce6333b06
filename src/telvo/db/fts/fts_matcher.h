// FTSMatcher applies the parts of a text query that the text index cannot
// answer to a candidate document: the negated terms, the phrases and the
// negated phrases. The text values of a document are the strings the field
// iteration yields for it under the index's spec, each taken up to its first
// zero byte. Words are split and stemmed in the query's language whatever
// language a value is in; phrases are plain substrings of one value, ASCII
// letters compared without case.
//
// A matcher copies its query and spec, owns its stemmer, and is built once
// and then only read, by the one thread that runs its text stage.
#pragma once

#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/fts/fts_query.h"
#include "telvo/db/fts/fts_spec.h"
#include "telvo/db/fts/stemmer.h"

namespace telvo {
namespace fts {

class FTSMatcher {
public:
    // The query must have parsed successfully (its language is set).
    FTSMatcher(const FTSQuery& query, const FTSSpec& spec);

    FTSMatcher(const FTSMatcher&) = delete;
    FTSMatcher& operator=(const FTSMatcher&) = delete;

    // One of the document's text values holds a word that stems to a negated
    // term; false without reading the document when there are none.
    bool hasNegativeTerm(const BSONObj& obj) const;

    // The document holds every phrase of the query and none of its negated
    // phrases.
    bool phrasesMatch(const BSONObj& obj) const;

    // text holds phrase as a run of bytes, ASCII letters compared without case.
    bool _textHasPhrase(const std::string& phrase, const std::string& text) const;

private:
    bool _hasNegativeTermInText(const std::string& text) const;
    bool _documentHasPhrase(const std::string& phrase, const BSONObj& obj) const;

    const FTSQuery _query;
    const FTSSpec _spec;
    const Stemmer _stemmer;
};

}  // namespace fts
}  // namespace telvo
