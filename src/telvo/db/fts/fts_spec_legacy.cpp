// The legacy (version 1) text index format: its normalization and its walk
// over a document. Its languages apply per document, from the top-level
// override field only; the scoring of one string and the key format are
// those of version 2.
#include <map>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/fts/fts_spec.h"
#include "telvo/db/fts/fts_util.h"
#include "telvo/db/fts/stemmer.h"
#include "telvo/db/fts/stop_words.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {
namespace fts {

namespace {

// The string value of e when it is a non-empty string, else fallback.
std::string nonEmptyStringOr(const BSONElement& e, const std::string& fallback) {
    // The size counts the terminating zero byte, so 1 means an empty string. A missing field is
    // not of type String and takes the fallback too.
    if (e.type() != String || e.valuestrsize() <= 1)
        return fallback;
    return e.str();
}

}  // namespace

// The walk over the key gives each text field weight 1. The weights option is read afterwards into
// the same map, so an explicit weight replaces that 1 and a path outside the key is added.
BSONObj FTSSpec::fixSpecV1(const BSONObj& spec) {
    std::map<std::string, int> weights;
    BSONObj keyPattern;
    {
        BSONObjBuilder b;
        bool addedFtsStuff = false;
        BSONObjIterator it(spec.getField("key").Obj());
        while (it.hasMore()) {
            const BSONElement e = it.next();
            const StringData name = e.fieldNameSlice();
            // The pair of an already normalized key is copied as it stands, and the flag keeps a
            // second pair from being added after the loop.
            if (name == "_fts" || name == "_ftsx") {
                addedFtsStuff = true;
                b.append(e);
            } else if (e.type() == String && (e.str() == "fts" || e.str() == INDEX_NAME)) {
                // Only the first text field writes the pair: { a: 'text', b: 1, c: 'text' }
                // becomes { _fts: 'text', _ftsx: 1, b: 1 }, while both a and c enter the weights.
                if (!addedFtsStuff) {
                    b.append("_fts", INDEX_NAME);
                    b.append("_ftsx", 1);
                    addedFtsStuff = true;
                }
                weights[e.fieldName()] = 1;
            } else {
                b.append(e);
            }
        }
        if (!addedFtsStuff) {
            b.append("_fts", INDEX_NAME);
            b.append("_ftsx", 1);
        }
        keyPattern = b.obj();
    }

    const BSONElement weightsOption = spec.getField("weights");
    if (weightsOption.isABSONObj()) {
        BSONObjIterator it(weightsOption.embeddedObject());
        while (it.hasMore()) {
            const BSONElement e = it.next();
            // Fractions are truncated, and a value that is not a number reads as 0, which
            // buildWeightsDocument refuses.
            weights[e.fieldName()] = e.numberInt();
        }
    } else if (weightsOption.type() == String && weightsOption.str() == WILDCARD) {
        weights[WILDCARD] = 1;
    }
    const BSONObj weightsDocument = buildWeightsDocument(weights, 17365);

    const std::string defaultLanguage = nonEmptyStringOr(spec.getField("default_language"), DEFAULT_LANGUAGE);
    const std::string languageOverride = nonEmptyStringOr(spec.getField("language_override"), "language");

    return fixSpecResult(
        spec, keyPattern, weightsDocument, defaultLanguage, languageOverride, TEXT_INDEX_VERSION_1, 17366);
}

const FTSLanguage* FTSSpec::getLanguageToUseV1(const BSONObj& userDoc) const {
    const BSONElement e = userDoc.getField(_languageOverrideField);
    if (e.type() != String || e.valuestrsize() <= 1)
        return _defaultLanguage;
    const StatusWith<const FTSLanguage*> swl = FTSLanguage::make(e.str(), TEXT_INDEX_VERSION_1);
    // The version-1 lookup answers an unknown name with "none", so a name taken from a document
    // does not fail this check.
    verify(swl.getStatus().isOK());
    return swl.getValue();
}

void FTSSpec::scoreDocumentV1(const BSONObj& obj, TermScoreMap* termScores) const {
    const FTSLanguage* language = getLanguageToUseV1(obj);
    const ScoringTools tools = scoringTools(language);

    if (_wildcard) {
        scoreRecurseV1(tools, obj, termScores);
        return;
    }

    for (const auto& [path, weight] : _weights) {
        const char* rest = path.c_str();
        // The call moves rest past the part of the path it resolved and stops at the first array.
        // For 'a.b', { a: [ { b: 'x' } ] } yields the array a with rest "b", still to be looked up
        // in each element; { a: { b: [ 'x' ] } } yields the array b with rest empty, so its
        // elements are the values.
        const BSONElement e = obj.getFieldDottedUntilArray(rest);
        if (e.type() == String) {
            scoreStringV1(tools, StringData(e.valuestr()), termScores, weight);
        } else if (e.type() == Array) {
            BSONObjIterator elements(e.embeddedObject());
            while (elements.hasMore()) {
                BSONElement element = elements.next();
                if (*rest != '\0' && element.isABSONObj())
                    element = element.embeddedObject().getFieldByDottedPath(rest);
                if (element.type() == String)
                    scoreStringV1(tools, StringData(element.valuestr()), termScores, weight);
            }
        }
    }
}

void FTSSpec::scoreRecurseV1(const ScoringTools& tools, const BSONObj& obj, TermScoreMap* termScores) const {
    // Depth first with an explicit stack: the nesting comes from the
    // document, and deep nesting must not exhaust the call stack.
    std::vector<BSONObjIterator> levels{BSONObjIterator(obj)};
    while (!levels.empty()) {
        if (!levels.back().hasMore()) {
            levels.pop_back();
            continue;
        }
        // The iterator moves past e before a level is pushed, so popping that level resumes at the
        // next sibling.
        const BSONElement e = levels.back().next();
        if (e.fieldNameSlice() == _languageOverrideField)
            continue;
        if (e.type() == String) {
            // The lookup uses the bare field name, not the dotted path: weight 5 on title applies
            // to { a: { title: 'x' } } as well.
            const Weights::const_iterator own = _weights.find(e.fieldName());
            const double weight = own == _weights.end() ? 1 : own->second;
            scoreStringV1(tools, StringData(e.valuestr()), termScores, weight);
        } else if (e.isABSONObj()) {
            // Arrays are walked like documents, so their strings are looked up under the names
            // "0", "1" and so on.
            levels.emplace_back(e.embeddedObject());
        }
    }
}

void FTSSpec::scoreStringV1(const ScoringTools& tools,
                            StringData raw,
                            TermScoreMap* termScores,
                            double weight) const {
    scoreStringV2(tools, raw, termScores, weight);
}

}  // namespace fts
}  // namespace telvo
