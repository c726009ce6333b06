/*
 * Normalizes the definition of a text index, loads the normalized form into an FTSSpec, and uses
 * it to score documents. fixSpec comes first: it checks the user's options and rewrites the key,
 * weights and languages, and the constructor then relies on that result and asserts on what it
 * finds. For scoring, scoreDocument takes each text value from the element iterator and passes it
 * to scoreStringV2 with the tools for that value's language, adding into one map of term scores.
 * Version 1 indexes branch off to their own functions in fixSpec and scoreDocument.
 */
#include "telvo/db/fts/fts_spec.h"

#include <map>
#include <memory>
#include <utility>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/field_ref.h"
#include "telvo/db/fts/fts_element_iterator.h"
#include "telvo/db/fts/fts_util.h"
#include "telvo/db/fts/stemmer.h"
#include "telvo/db/fts/stop_words.h"
#include "telvo/db/fts/tokenizer.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace fts {

// An exclusive limit: a weight of 99999 is accepted and 100000 is refused.
const double MAX_WORD_WEIGHT = 100000;
// An inclusive limit on the score one term may gather over a whole document.
const double MAX_WEIGHT = 1000000000;

namespace {

// The normalized key fields that stand in for the text fields.
constexpr char kFtsField[] = "_fts";
constexpr char kFtsxField[] = "_ftsx";

// The stored size of a BSON string counts its closing zero byte, hence the minus one. The type is
// tested first because the string accessors suit strings alone.
bool isTextValue(const BSONElement& e) {
    return e.type() == String && StringData(e.valuestr(), e.valuestrsize() - 1) == INDEX_NAME;
}

// A number whose integer value is one of the two given.
bool isNumberWithIntegerValue(const BSONElement& e, int value, int otherValue) {
    return e.isNumber() && (e.numberInt() == value || e.numberInt() == otherValue);
}

char lowerAsciiLetter(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Used to tell whether a whole value is nothing but the term itself. Bytes outside A to Z have to
// be identical.
bool equalsIgnoringAsciiCase(StringData a, StringData b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAsciiLetter(a[i]) != lowerAsciiLetter(b[i]))
            return false;
    }
    return true;
}

// The counts of one term within one string.
struct TermTally {
    // For three occurrences the divisor runs 1, 2, 4 and this sum reaches 1 + 0.5 + 0.25 = 1.75;
    // it approaches 2 however often the term repeats. A divisor of zero marks a term not yet
    // counted.
    double decayedSum = 0;
    double occurrences = 0;
    double divisor = 0;
};

}  // namespace

// The result points into storage of the calling thread, so it must not be handed to another thread
// or outlive this one.
ScoringTools FTSSpec::scoringTools(const FTSLanguage* language) {
    // A stemmer keeps no state between words, so one per language and thread
    // gives the stems a stemmer per value would, without making one for
    // every value scored; its cache spares the words met again, within a
    // document and across the documents the thread scores.
    struct CachingStemmer {
        // The cache is given the address of the stemmer beside it, so the stemmer has to be
        // declared first and the pair must stay where it was built.
        explicit CachingStemmer(const FTSLanguage* language) : stemmer(language), cache(&stemmer) {}

        Stemmer stemmer;
        StemCache cache;
    };
    // Held by pointer so that each pair keeps its address when the map grows.
    thread_local std::unordered_map<const FTSLanguage*, std::unique_ptr<CachingStemmer>> stemmers;
    std::unique_ptr<CachingStemmer>& stemmer = stemmers[language];
    // A language new to this thread gets a null entry from the lookup above and is filled in once.
    if (!stemmer)
        stemmer = std::make_unique<CachingStemmer>(language);
    return ScoringTools(language, &stemmer->stemmer, StopWords::getStopWords(language), &stemmer->cache);
}

// The user's fields in order with "key", "weights", "default_language" and
// "language_override" written in place, then those not yet written, the
// catalog's "v" and the text index version.
BSONObj FTSSpec::fixSpecResult(const BSONObj& spec,
                               const BSONObj& keyPattern,
                               const BSONObj& weights,
                               StringData defaultLanguage,
                               StringData languageOverride,
                               int textIndexVersion,
                               int versionCode) {
    BSONObjBuilder b;
    // These flags keep an option the user gave from being appended a second time after the loop.
    bool weightsWritten = false;
    bool defaultLanguageWritten = false;
    bool languageOverrideWritten = false;
    bool haveVersion = false;
    int version = 0;
    BSONObjIterator it(spec);
    while (it.hasMore()) {
        const BSONElement e = it.next();
        const StringData name = e.fieldNameSlice();
        if (name == "key") {
            b.append("key", keyPattern);
        } else if (name == "weights") {
            b.append("weights", weights);
            weightsWritten = true;
        } else if (name == "default_language") {
            b.append("default_language", defaultLanguage);
            defaultLanguageWritten = true;
        } else if (name == "language_override") {
            b.append("language_override", languageOverride);
            languageOverrideWritten = true;
        } else if (name == "v") {
            // Held back rather than copied in place: it is written near the end, and a negative
            // one is left out.
            version = e.numberInt();
            haveVersion = true;
        } else if (name == "textIndexVersion") {
            uassert(17293, "text index option 'textIndexVersion' must be a number", e.isNumber());
            // The caller supplies the code, so each index version can report a mismatch under its
            // own number.
            uassert(versionCode,
                    "bad textIndexVersion: " + std::to_string(e.numberInt()),
                    e.numberInt() == textIndexVersion);
        } else {
            b.append(e);
        }
    }
    // A user's own "weights" field is rewritten in the loop even when the result is empty; without
    // that field, empty weights add nothing.
    if (!weightsWritten && !weights.isEmpty())
        b.append("weights", weights);
    if (!defaultLanguageWritten)
        b.append("default_language", defaultLanguage);
    if (!languageOverrideWritten)
        b.append("language_override", languageOverride);
    if (haveVersion && version >= 0)
        b.append("v", version);
    b.append("textIndexVersion", textIndexVersion);
    return b.obj();
}

// The map is ordered by path, so equal weights give the same document whatever order the user
// wrote them in. Zero, negative and too large weights are refused with the caller's code.
BSONObj FTSSpec::buildWeightsDocument(const std::map<std::string, int>& weights, int code) {
    BSONObjBuilder b;
    for (const auto& [path, weight] : weights) {
        uassert(code, "score for word too high", weight > 0 && weight < MAX_WORD_WEIGHT);
        b.append(path, weight);
    }
    return b.obj();
}

// Expects the output of fixSpec. Bad input throws, so no half-loaded spec is left behind.
FTSSpec::FTSSpec(const BSONObj& indexInfo) {
    massert(16739, "found invalid spec for text index", indexInfo.getField("weights").isABSONObj());

    const BSONElement versionElement = indexInfo.getField("textIndexVersion");
    massert(17367,
            "found invalid spec for text index, expected number for textIndexVersion",
            versionElement.isNumber());
    const int version = versionElement.numberInt();
    massert(17364,
            "attempt to use unsupported textIndexVersion " + std::to_string(version) +
                "; versions supported: " + std::to_string(TEXT_INDEX_VERSION_2) + ", " +
                std::to_string(TEXT_INDEX_VERSION_1),
            version == TEXT_INDEX_VERSION_2 || version == TEXT_INDEX_VERSION_1);
    // Has to be set before the language lookup below, which reads it through getTextIndexVersion.
    _textIndexVersion = version == TEXT_INDEX_VERSION_2 ? TEXT_INDEX_VERSION_2 : TEXT_INDEX_VERSION_1;

    const StatusWith<const FTSLanguage*> swl =
        FTSLanguage::make(indexInfo.getField("default_language").str(), getTextIndexVersion());
    // Holds for a normalized version 2 spec because fixSpec has already refused unknown default
    // languages.
    verify(swl.getStatus().isOK());
    _defaultLanguage = swl.getValue();

    _languageOverrideField = indexInfo.getField("language_override").str();

    _wildcard = false;
    BSONObjIterator weights(indexInfo.getField("weights").embeddedObject());
    while (weights.hasMore()) {
        const BSONElement e = weights.next();
        verify(e.isNumber());
        // The wildcard sets a flag and gets no entry in _weights, which is why the check after the
        // loop accepts an empty map when the flag is set.
        if (e.fieldNameSlice() == WILDCARD) {
            _wildcard = true;
            continue;
        }
        const double num = e.numberDouble();
        _weights[e.fieldName()] = num;
        verify(num > 0 && num < MAX_WORD_WEIGHT);
    }
    verify(_wildcard || _weights.size());

    const BSONObj keyPattern = indexInfo.getField("key").Obj();
    verify(keyPattern.nFields() >= 2);
    BSONObjIterator keys(keyPattern);
    // Splits the other key fields around the text position: {a: 1, _fts: "text", _ftsx: 1, b: 1}
    // puts a in _extraBefore and b in _extraAfter.
    bool passedFtsKeys = false;
    while (keys.hasMore()) {
        const BSONElement e = keys.next();
        const StringData name = e.fieldNameSlice();
        if (name == kFtsField || name == kFtsxField) {
            passedFtsKeys = true;
            continue;
        }
        if (passedFtsKeys)
            _extraAfter.push_back(e.fieldName());
        else
            _extraBefore.push_back(e.fieldName());
    }
}

// Returns the normalized definition or throws on the first bad option. A version number that is
// neither supported one also comes through here and is refused by fixSpecResult.
BSONObj FTSSpec::fixSpec(const BSONObj& spec) {
    if (spec.getField("textIndexVersion").numberInt() == TEXT_INDEX_VERSION_1)
        return fixSpecV1(spec);

    std::map<std::string, int> weights;
    BSONObj keyPattern;
    {
        BSONObjBuilder b;
        bool addedFtsStuff = false;
        BSONObjIterator it(spec.getField("key").Obj());
        while (it.hasMore()) {
            const BSONElement e = it.next();
            const StringData name = e.fieldNameSlice();
            // A key that is already normalized passes through unchanged. It names no text paths,
            // so its weights have to come from the "weights" option.
            if (name == kFtsField) {
                uassert(17271, "expecting _fts:\"text\"", isTextValue(e));
                addedFtsStuff = true;
                b.append(e);
            } else if (name == kFtsxField) {
                uassert(17272, "expecting _ftsx:1", isNumberWithIntegerValue(e, 1, 1));
                b.append(e);
            } else if (isTextValue(e)) {
                if (!addedFtsStuff) {
                    b.append(kFtsField, INDEX_NAME);
                    b.append(kFtsxField, 1);
                    addedFtsStuff = true;
                }
                weights[e.fieldName()] = 1;
            } else {
                // Descending order is let through here for every plain field, but the suffix check
                // below then refuses it after the text position.
                uassert(17273,
                        "expected value 1 or -1 for non-text key in compound index",
                        isNumberWithIntegerValue(e, 1, -1));
                b.append(e);
            }
        }
        verify(addedFtsStuff);
        keyPattern = b.obj();
    }

    // The text position is "_fts" then "_ftsx"; the suffix fields after it
    // are ascending.
    {
        BSONObjIterator it(keyPattern);
        // The condition does the work: it consumes fields up to and including "_fts", which the
        // check above has shown to exist, so the next field read should be "_ftsx".
        while (it.hasMore() && it.next().fieldNameSlice() != kFtsField) {
        }
        uassert(17288, "expected _ftsx after _fts", it.hasMore());
        uassert(17274, "expected _ftsx after _fts", it.next().fieldNameSlice() == kFtsxField);
        while (it.hasMore()) {
            const BSONElement e = it.next();
            // The name test also refuses a second "_ftsx".
            uassert(17290,
                    "compound text index key suffix fields must have value 1",
                    e.isNumber() && e.numberInt() == 1 && e.fieldNameSlice() != kFtsxField);
        }
    }

    const BSONElement weightsOption = spec.getField("weights");
    if (weightsOption.type() == Object) {
        BSONObjIterator it(weightsOption.Obj());
        while (it.hasMore()) {
            const BSONElement e = it.next();
            uassert(17283, "weight for text index needs numeric type", e.isNumber());
            // Replaces the weight of 1 a key field was given and also adds paths the key does not
            // name. With title as the text key, {title: 5, body: 2} gives title 5 and body 2.
            weights[e.fieldName()] = e.numberInt();
            // The wildcard is no field path, so the path checks do not apply to it.
            if (e.fieldNameSlice() == WILDCARD)
                continue;
            FieldRef path(e.fieldNameSlice());
            uassert(17294, "weight cannot be on an empty field", path.numParts() != 0);
            for (std::size_t i = 0; i < path.numParts(); ++i) {
                const StringData part = path.getPart(i);
                // Has to come before the "$" test, which reads the part's first character.
                uassert(17291, "weight cannot have empty path component", !part.empty());
                uassert(17292, "weight cannot have path component with $ prefix", part[0] != '$');
            }
        }
    } else if (weightsOption.type() == String && weightsOption.str() == WILDCARD) {
        weights[WILDCARD] = 1;
    } else {
        // Neither an object nor the wildcard string, so the option must be absent.
        uassert(17284, "text index option 'weights' must be an object", weightsOption.eoo());
    }
    // Built after key and option are merged, so the range check sees the final weights.
    const BSONObj weightsDocument = buildWeightsDocument(weights, 16674);

    const BSONElement languageOption = spec.getField("default_language");
    std::string defaultLanguage = DEFAULT_LANGUAGE;
    if (!languageOption.eoo()) {
        uassert(17263, "default_language needs a string type", languageOption.type() == String);
        defaultLanguage = languageOption.str();
    }
    uassert(17264,
            "default_language is not valid",
            FTSLanguage::make(defaultLanguage, TEXT_INDEX_VERSION_2).getStatus().isOK());

    const BSONElement overrideOption = spec.getField("language_override");
    std::string languageOverride = "language";
    if (!overrideOption.eoo()) {
        uassert(17136, "language_override is not valid", overrideOption.type() == String);
        languageOverride = overrideOption.str();
        // The name is looked up later with getField, as one field of a document and not as a path,
        // so a dot is refused. The emptiness test guards the read of the first character.
        uassert(17136,
                "language_override is not valid",
                !languageOverride.empty() && languageOverride[0] != '$' &&
                    languageOverride.find('.') == std::string::npos);
    }

    return fixSpecResult(
        spec, keyPattern, weightsDocument, defaultLanguage, languageOverride, TEXT_INDEX_VERSION_2, 16730);
}

// Every key field ahead of the text position needs an equality in the query: with a leading a, {a:
// 5} gives the prefix {a: 5}, while {a: {$gt: 5}} or a missing a is BadValue. The output is left
// untouched on failure.
Status FTSSpec::buildIndexPrefix(const BSONObj& query, BSONObj* indexPrefix) const {
    if (_extraBefore.empty()) {
        *indexPrefix = BSONObj();
        return Status::OK();
    }
    constexpr int kNoOperator = -1;
    BSONObjBuilder b;
    for (const std::string& field : _extraBefore) {
        const BSONElement e = query.getFieldByDottedPath(field);
        // matchOperator hands back the given default when the name is no operator, so a plain
        // embedded object counts as an equality value.
        const bool isOperator =
            e.isABSONObj() && e.embeddedObject().firstElement().matchOperator(kNoOperator) != kNoOperator;
        if (e.eoo() || isOperator)
            return Status(ErrorCode::BadValue, "need have an equality filter on: " + field);
        b.append(e);
    }
    *indexPrefix = b.obj();
    return Status::OK();
}

// A document without the override field keeps the language passed in. An override that is not a
// string or names an unknown language throws instead of falling back.
const FTSLanguage* FTSSpec::getLanguageToUse(const BSONObj& userDoc, const FTSLanguage* currentLanguage) const {
    const BSONElement e = userDoc.getField(_languageOverrideField);
    if (e.eoo())
        return currentLanguage;
    uassert(17261, "found language override field in document with non-string type", e.type() == String);
    const StatusWith<const FTSLanguage*> swl = FTSLanguage::make(e.str(), TEXT_INDEX_VERSION_2);
    uassert(17262, "language override unsupported: " + e.str(), swl.getStatus().isOK());
    return swl.getValue();
}

// Adds to whatever termScores already holds, so a caller wanting one document's scores passes an
// empty map.
void FTSSpec::scoreDocument(const BSONObj& obj, TermScoreMap* termScores) const {
    if (_textIndexVersion == TEXT_INDEX_VERSION_1)
        return scoreDocumentV1(obj, termScores);

    FTSElementIterator it(*this, obj);
    while (it.more()) {
        const FTSIteratorValue value = it.next();
        scoreStringV2(scoringTools(value._language), StringData(value._text), termScores, value._weight);
    }
}

void FTSSpec::scoreStringV2(const ScoringTools& tools,
                            StringData unmeasured,
                            TermScoreMap* termScores,
                            double weight) const {
    // Measured once: a text without a length would be measured again by
    // every copy.
    const StringData raw(unmeasured.rawData(), unmeasured.size());
    // Scores need the token total of the whole string, so occurrences are gathered here first and
    // turned into scores in a second loop.
    std::unordered_map<std::string, TermTally> tallies;
    unsigned numTokens = 0;
    // Each occurrence of a term counts half as much as the one before it.
    const auto count = [](TermTally& t) {
        t.divisor = t.divisor == 0 ? 1 : t.divisor * 2;
        t.occurrences += 1;
        t.decayedSum += 1 / t.divisor;
    };

    Tokenizer tokenizer(tools.language, raw);
    std::string word;
    while (tokenizer.more()) {
        const Token token = tokenizer.next();
        if (token.type != Token::TEXT)
            continue;
        word.assign(token.data.rawData(), token.data.size());
        for (char& c : word)
            c = lowerAsciiLetter(c);
        // Stop words are skipped before the token count goes up, so they do not dilute the other
        // terms.
        if (tools.stopWords->isStopWord(word))
            continue;
        if (tools.stemCache) {
            count(tallies[tools.stemCache->stem(word)]);
        } else {
            count(tallies[tools.stemmer->stem(word)]);
        }
        ++numTokens;
    }

    termScores->reserve(termScores->size() + tallies.size());
    for (const auto& [term, tally] : tallies) {
        // A tally exists just when a token was counted, so the divisor is not zero. For "cats cats
        // dogs" at weight 1, cat has 2 of 3 tokens: 2 * 0.5 / 3 + 0.5 is about 0.833, times a
        // decayed sum of 1.5 gives 1.25.
        const double coefficient = (tally.occurrences * 0.5) / numTokens + 0.5;
        // The bonus compares the raw value with the stem: "Cat" equals "cat" and scores 1.1 at
        // weight 1, while "cats" has the same stem but gets no bonus.
        const double adjustment = equalsIgnoringAsciiCase(raw, term) ? 1.1 : 1;
        // A new term starts at zero; one met in an earlier value of the document adds to its
        // score, and the limit is checked on the running sum.
        double& score = (*termScores)[term];
        score += weight * tally.decayedSum * coefficient * adjustment;
        verify(score <= MAX_WEIGHT);
    }
}

}  // namespace fts
}  // namespace telvo
