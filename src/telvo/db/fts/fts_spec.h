// FTSSpec: the parsed specification of a text index, and the scoring of
// documents into the weighted terms its keys store.
//
// A text index spec exists in two forms. The user's form names text fields
// in its key pattern with the value "text" and may carry the options
// "weights", "default_language", "language_override" and "textIndexVersion".
// fixSpec turns it into the normalized form the catalog stores: the key
// pattern holds "_fts": "text" and "_ftsx": 1 in place of the text fields,
// and the weights (one integer per dotted path, in byte order of the path),
// the default language, the override field name and the text index version
// are always present. Stored keys depend on that form; it never changes.
//
// An FTSSpec is built from the normalized form and never changes afterwards:
// it is a plain value, copied freely, and any number of threads may read or
// score through one spec at once. The language objects it points to are
// process-wide and read-only.
//
// Version 2 is the current format; version 1 (the legacy format) differs in
// its normalization (fixSpecV1) and its walk over a document
// (scoreDocumentV1), both in fts_spec_legacy.cpp.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/fts/fts_language.h"
#include "telvo/foundation/status.h"
#include "telvo/foundation/string_data.h"

namespace telvo {
namespace fts {

class StemCache;
class Stemmer;
class StopWords;

// Every weight of a spec lies strictly between 0 and this.
extern const double MAX_WORD_WEIGHT;
// No accumulated score of a term in one document may exceed this (10^9).
extern const double MAX_WEIGHT;

// Term to score, accumulated over the strings of one document; owned by the
// caller. Its iteration order means nothing.
typedef std::unordered_map<std::string, double> TermScoreMap;

// Dotted field path to weight, in ascending byte order of the path.
typedef std::map<std::string, double> Weights;

// The per-language tools for scoring one string; borrows them all. Words
// are stemmed through stemCache when there is one (it must cache stemmer's
// stems), else through stemmer.
struct ScoringTools {
    ScoringTools(const FTSLanguage* language,
                 const Stemmer* stemmer,
                 const StopWords* stopWords,
                 StemCache* stemCache = nullptr)
        : language(language), stemmer(stemmer), stopWords(stopWords), stemCache(stemCache) {}

    const FTSLanguage* language;
    const Stemmer* stemmer;
    const StopWords* stopWords;
    StemCache* stemCache;
};

class FTSSpec {
public:
    // Parses a normalized spec (what fixSpec or fixSpecV1 produced).
    // Assertion 16739 when "weights" is neither a document nor an array,
    // 17367 when "textIndexVersion" is not a number, 17364 for a version
    // other than 1 or 2; internal assertions for any other break of the
    // normalized form.
    explicit FTSSpec(const BSONObj& indexInfo);

    // The normalized form of a user's text index spec. Failures are user
    // errors with the codes and texts the stored form's rules name; a spec
    // that asks for "textIndexVersion" 1 is normalized by fixSpecV1.
    static BSONObj fixSpec(const BSONObj& spec);

    // The legacy (version 1) normalization: user errors 17365 for a weight
    // out of range and 17366 for a "textIndexVersion" other than 1.
    static BSONObj fixSpecV1(const BSONObj& spec);

    // One element per prefix field, each taken with its own name from the
    // query's equality condition on that path; BadValue "need have an
    // equality filter on: <field>" when the query has none. The
    // out-parameter is left as it was on failure.
    Status buildIndexPrefix(const BSONObj& query, BSONObj* indexPrefix) const;

    // The version-2 language of a document or sub-document: the one its
    // top-level override field names, else currentLanguage. User errors
    // 17261 (override not a string) and 17262 (no such language).
    const FTSLanguage* getLanguageToUse(const BSONObj& userDoc, const FTSLanguage* currentLanguage) const;

    // Adds the term scores of every indexed string of obj. Throws the field
    // iteration's language errors and the internal assertion
    // "score <= MAX_WEIGHT"; on a throw the map holds what was added so far.
    void scoreDocument(const BSONObj& obj, TermScoreMap* termScores) const;

    // Adds the scores of one string (taken up to its first zero byte) whose
    // field has the given weight.
    void scoreStringV2(const ScoringTools& tools, StringData raw, TermScoreMap* termScores, double weight) const;

    TextIndexVersion getTextIndexVersion() const {
        return static_cast<TextIndexVersion>(_textIndexVersion);
    }
    const FTSLanguage& defaultLanguage() const {
        return *_defaultLanguage;
    }
    const std::string& languageOverrideField() const {
        return _languageOverrideField;
    }
    // Every string field is indexed.
    bool wildcard() const {
        return _wildcard;
    }
    // Never holds "$**".
    const Weights& weights() const {
        return _weights;
    }
    std::size_t numExtraBefore() const {
        return _extraBefore.size();
    }
    const std::string& extraBefore(std::size_t i) const {
        return _extraBefore[i];
    }
    std::size_t numExtraAfter() const {
        return _extraAfter.size();
    }
    const std::string& extraAfter(std::size_t i) const {
        return _extraAfter[i];
    }

private:
    // The tools that scoring uses for a language on the calling thread: its
    // stemmer and stem cache are made on first use and kept for the thread's
    // life.
    static ScoringTools scoringTools(const FTSLanguage* language);

    // Version 1: the language of a whole document (its top-level override
    // field when a non-empty string, else the default; unknown names mean
    // "none").
    const FTSLanguage* getLanguageToUseV1(const BSONObj& userDoc) const;
    void scoreDocumentV1(const BSONObj& obj, TermScoreMap* termScores) const;
    // The wildcard walk of version 1.
    void scoreRecurseV1(const ScoringTools& tools, const BSONObj& obj, TermScoreMap* termScores) const;
    // The same scoring of one string as scoreStringV2.
    void scoreStringV1(const ScoringTools& tools, StringData raw, TermScoreMap* termScores, double weight) const;

    // The weights document of both normalizations, in ascending byte order
    // of the path; user error code for a weight outside 1 to 99999.
    static BSONObj buildWeightsDocument(const std::map<std::string, int>& weights, int code);
    // The normalized document of both versions. A "textIndexVersion" of the
    // spec must be a number (user error 17293) whose integer value is
    // textIndexVersion (user error versionCode, naming the value).
    static BSONObj fixSpecResult(const BSONObj& spec,
                                 const BSONObj& keyPattern,
                                 const BSONObj& weights,
                                 StringData defaultLanguage,
                                 StringData languageOverride,
                                 int textIndexVersion,
                                 int versionCode);

    int _textIndexVersion;
    const FTSLanguage* _defaultLanguage;
    std::string _languageOverrideField;
    bool _wildcard;
    Weights _weights;
    std::vector<std::string> _extraBefore;
    std::vector<std::string> _extraAfter;
};

}  // namespace fts
}  // namespace telvo
