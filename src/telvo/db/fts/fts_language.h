// The languages of text search. An FTSLanguage is a name and nothing more:
// the stemmer, the stop words and the tokenizer choose their behaviour by its
// canonical name alone.
//
// The 68 language objects are static objects of this module (16 for text
// index version 2, 52 for version 1), declared below. Named initializers give
// them their names and enter them in the two registries during start-up; the
// aliases of version 2 follow once every language is registered. Everything
// else refers to the objects through plain non-owning pointers that stay valid
// for the life of the process. A version-1 and a version-2 language with the
// same canonical name are two different objects.
//
// Version 1 matches names exactly and answers an unknown name with its "none"
// language. Version 2 matches names without regard to the case of ASCII
// letters and refuses an unknown name with BadValue.
//
// Threads: the registries are written only while the initializer graph runs
// on the main thread; afterwards any thread may resolve names and read
// canonical names without a lock.
#pragma once

#include <string>

#include "telvo/foundation/status_with.h"
#include "telvo/foundation/string_data.h"

namespace telvo {
namespace fts {

// The format version of the text index that a caller works for.
enum TextIndexVersion {
    TEXT_INDEX_VERSION_1 = 1,
    TEXT_INDEX_VERSION_2 = 2,
};

class FTSLanguage {
public:
    FTSLanguage() = default;
    FTSLanguage(const FTSLanguage&) = delete;
    FTSLanguage& operator=(const FTSLanguage&) = delete;

    // The name the object was registered under; fails the internal assertion
    // "!_canonicalName.empty()" on an object that was never registered.
    const std::string& canonicalName() const;

    // Names the object and enters it in the registry of the version. An empty
    // name, a name already present (for version 2 in any letter case) and a
    // version other than 1 or 2 fail internal assertions. Only the
    // registration initializers call this.
    static void registerLanguage(StringData languageName, TextIndexVersion version,
                                 FTSLanguage* language);

    // Enters one more name for a registered language; the canonical name stays.
    // The alias must be new to the version's registry. The alias's bytes must
    // outlive the registry (a string constant of the program).
    static void registerLanguageAlias(const FTSLanguage* language, StringData alias,
                                      TextIndexVersion version);

    // The language a user's name stands for. Version 1 never fails: an unknown
    // name, the empty one included, gives languageNoneV1. Version 2 gives
    // BadValue "unsupported language: \"<name>\"" for an unknown name.
    static StatusWith<const FTSLanguage*> make(StringData name, TextIndexVersion version);

private:
    std::string _canonicalName;
};

// The built-in languages: X(ObjectNameInfix, "canonical name").
#define TELVO_FTS_LANGUAGES_V2(X) \
    X(None, "none")               \
    X(Danish, "danish")           \
    X(Dutch, "dutch")             \
    X(English, "english")         \
    X(Finnish, "finnish")         \
    X(French, "french")           \
    X(German, "german")           \
    X(Hungarian, "hungarian")     \
    X(Italian, "italian")         \
    X(Norwegian, "norwegian")     \
    X(Portuguese, "portuguese")   \
    X(Romanian, "romanian")       \
    X(Russian, "russian")         \
    X(Spanish, "spanish")         \
    X(Swedish, "swedish")         \
    X(Turkish, "turkish")

#define TELVO_FTS_LANGUAGES_V1(X)                                                           \
    X(None, "none") X(Da, "da") X(Dan, "dan") X(Danish, "danish") X(De, "de") X(Deu, "deu") \
    X(Dut, "dut") X(Dutch, "dutch") X(En, "en") X(Eng, "eng") X(English, "english")         \
    X(Es, "es") X(Esl, "esl") X(Fi, "fi") X(Fin, "fin") X(Finnish, "finnish") X(Fr, "fr")   \
    X(Fra, "fra") X(Fre, "fre") X(French, "french") X(Ger, "ger") X(German, "german")       \
    X(Hu, "hu") X(Hun, "hun") X(Hungarian, "hungarian") X(It, "it") X(Ita, "ita")           \
    X(Italian, "italian") X(Nl, "nl") X(Nld, "nld") X(No, "no") X(Nor, "nor")               \
    X(Norwegian, "norwegian") X(Por, "por") X(Porter, "porter")                             \
    X(Portuguese, "portuguese") X(Pt, "pt") X(Ro, "ro") X(Romanian, "romanian")             \
    X(Ron, "ron") X(Ru, "ru") X(Rum, "rum") X(Rus, "rus") X(Russian, "russian")             \
    X(Spa, "spa") X(Spanish, "spanish") X(Sv, "sv") X(Swe, "swe") X(Swedish, "swedish")     \
    X(Tr, "tr") X(Tur, "tur") X(Turkish, "turkish")

#define TELVO_FTS_DECLARE_LANGUAGE_V2(Infix, name) extern FTSLanguage language##Infix##V2;
#define TELVO_FTS_DECLARE_LANGUAGE_V1(Infix, name) extern FTSLanguage language##Infix##V1;
TELVO_FTS_LANGUAGES_V2(TELVO_FTS_DECLARE_LANGUAGE_V2)
TELVO_FTS_LANGUAGES_V1(TELVO_FTS_DECLARE_LANGUAGE_V1)
#undef TELVO_FTS_DECLARE_LANGUAGE_V2
#undef TELVO_FTS_DECLARE_LANGUAGE_V1

}  // namespace fts
}  // namespace telvo
