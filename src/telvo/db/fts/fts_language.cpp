/*
 * Defines the language objects and resolves names to them through two maps, one for each text
 * index version. The lists TELVO_FTS_LANGUAGES_V1 and TELVO_FTS_LANGUAGES_V2 are expanded twice
 * here: first into the objects, then into one initializer per object that names it and enters it
 * in its map. The empty initializer FTSAllLanguagesRegistered separates these from the one that
 * adds the version 2 aliases. After start-up, make is a lookup that changes nothing.
 */
#include "telvo/db/fts/fts_language.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "telvo/bson/message_stream.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/global_initializer_registerer.h"

namespace telvo {
namespace fts {

namespace {

// Unlike std::tolower this does not depend on the locale, and bytes outside A to Z, such as those
// of UTF-8 letters, pass unchanged.
char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Orders names with the ASCII letters lower-cased, every other byte as an
// unsigned value; over the shorter length, then the shorter name first.
struct LanguageNameLessCaseInsensitive {
    // Of two names that differ in ASCII case alone neither is less, so the map takes "English" and
    // "english" for one key. "en" comes before "english": the two shared bytes are equal and 2 <
    // 7.
    bool operator()(StringData a, StringData b) const {
        const StringData::size_type common = std::min(a.size(), b.size());
        for (StringData::size_type i = 0; i < common; ++i) {
            const auto x = static_cast<unsigned char>(lowerAscii(a[i]));
            const auto y = static_cast<unsigned char>(lowerAscii(b[i]));
            if (x != y)
                return x < y;
        }
        return a.size() < b.size();
    }
};

// The keys are slices of the names given at registration, all string
// constants of the program.
using LanguageMapV1 = std::map<StringData, const FTSLanguage*>;
using LanguageMapV2 = std::map<StringData, const FTSLanguage*, LanguageNameLessCaseInsensitive>;

LanguageMapV1 languageMapV1;
LanguageMapV2 languageMapV2;

}  // namespace

// Pastes the infix into the object's name: (English, "english") defines languageEnglishV2. The
// objects start without a name and get it when their initializer runs.
#define TELVO_FTS_DEFINE_LANGUAGE_V2(Infix, name) FTSLanguage language##Infix##V2;
#define TELVO_FTS_DEFINE_LANGUAGE_V1(Infix, name) FTSLanguage language##Infix##V1;
TELVO_FTS_LANGUAGES_V2(TELVO_FTS_DEFINE_LANGUAGE_V2)
TELVO_FTS_LANGUAGES_V1(TELVO_FTS_DEFINE_LANGUAGE_V1)
#undef TELVO_FTS_DEFINE_LANGUAGE_V2
#undef TELVO_FTS_DEFINE_LANGUAGE_V1

const std::string& FTSLanguage::canonicalName() const {
    verify(!_canonicalName.empty());
    return _canonicalName;
}

// The spacing inside the assertions is that of their logged expressions.
void FTSLanguage::registerLanguage(StringData languageName, TextIndexVersion version,
                                   FTSLanguage* language) {
    // canonicalName takes an empty name for an unregistered object, so none may be registered.
    verify(!languageName.empty());
    language->_canonicalName = languageName.toString();
    switch (version) {
        case TEXT_INDEX_VERSION_2:
            // Without this check the assignment below would replace the earlier language
            // unnoticed.
            verify(languageMapV2.find( languageName ) == languageMapV2.end());
            languageMapV2[languageName] = language;
            return;
        case TEXT_INDEX_VERSION_1:
            verify(languageMapV1.find( languageName ) == languageMapV1.end());
            languageMapV1[languageName] = language;
            return;
    }
    // Each case returns, so this is reached only by a value outside the enumerators.
    verify(false);
}

void FTSLanguage::registerLanguageAlias(const FTSLanguage* language, StringData alias,
                                        TextIndexVersion version) {
    switch (version) {
        case TEXT_INDEX_VERSION_2:
            // Aliases share the map with the canonical names, so a new alias must differ from
            // both.
            verify(languageMapV2.find( alias ) == languageMapV2.end());
            languageMapV2[alias] = language;
            return;
        case TEXT_INDEX_VERSION_1:
            verify(languageMapV1.find( alias ) == languageMapV1.end());
            languageMapV1[alias] = language;
            return;
    }
    verify(false);
}

StatusWith<const FTSLanguage*> FTSLanguage::make(StringData name, TextIndexVersion version) {
    switch (version) {
        case TEXT_INDEX_VERSION_2: {
            const auto found = languageMapV2.find(name);
            if (found == languageMapV2.end()) {
                return StatusWith<const FTSLanguage*>(
                    ErrorCode::BadValue,
                    MessageStream() << "unsupported language: \"" << name << "\"");
            }
            return StatusWith<const FTSLanguage*>(found->second);
        }
        case TEXT_INDEX_VERSION_1: {
            const auto found = languageMapV1.find(name);
            // The fallback is the object itself, not a lookup of "none", and no error tells the
            // caller that the name was unknown.
            if (found == languageMapV1.end())
                return StatusWith<const FTSLanguage*>(&languageNoneV1);
            return StatusWith<const FTSLanguage*>(found->second);
        }
    }
    verify(false);
}

namespace {

// The registration initializers run again when the initializer graph is run
// again in one process; a language that already bears its name is left as it
// is, so that the rerun succeeds instead of failing the duplicate check.
Status registerBuiltinLanguage(StringData name, TextIndexVersion version, FTSLanguage* language) {
    // Looks in the version's own map, because a name such as "danish" is in both.
    const bool registered = version == TEXT_INDEX_VERSION_2
        ? languageMapV2.count(name) > 0
        : languageMapV1.count(name) > 0;
    if (!registered)
        FTSLanguage::registerLanguage(name, version, language);
    return Status::OK();
}

}  // namespace

// Does no work; it is a fixed point in the initializer graph. Each language registration names it
// as a dependent and the alias initializer names it as a prerequisite, so the aliases come after
// the last registration.
TELVO_INITIALIZER_GENERAL(FTSAllLanguagesRegistered, TELVO_NO_PREREQUISITES, TELVO_NO_DEPENDENTS)
(InitializerContext*) {
    return Status::OK();
}

namespace {

// The dependents of every language's registration: one vector, made when the
// first registration is, that all of them share.
const std::vector<std::string>& languageRegistrationDependents() {
    static const std::vector<std::string> dependents = TELVO_MAKE_STRING_VECTOR("FTSAllLanguagesRegistered");
    return dependents;
}

}  // namespace

// The pasted name serves twice, for the initializer and for the object it registers: the
// initializer languageEnglishV2 registers the object languageEnglishV2. With no prerequisites, the
// languages may register in any order among themselves.
#define TELVO_FTS_REGISTER_LANGUAGE(Infix, name, Version, VERSION_ENUM)                  \
    TELVO_INITIALIZER_GENERAL(language##Infix##Version, TELVO_NO_PREREQUISITES,          \
                              languageRegistrationDependents())                          \
    (InitializerContext*) {                                                              \
        return registerBuiltinLanguage(name, VERSION_ENUM, &language##Infix##Version);   \
    }
#define TELVO_FTS_REGISTER_LANGUAGE_V2(Infix, name) \
    TELVO_FTS_REGISTER_LANGUAGE(Infix, name, V2, TEXT_INDEX_VERSION_2)
#define TELVO_FTS_REGISTER_LANGUAGE_V1(Infix, name) \
    TELVO_FTS_REGISTER_LANGUAGE(Infix, name, V1, TEXT_INDEX_VERSION_1)
TELVO_FTS_LANGUAGES_V2(TELVO_FTS_REGISTER_LANGUAGE_V2)
TELVO_FTS_LANGUAGES_V1(TELVO_FTS_REGISTER_LANGUAGE_V1)
#undef TELVO_FTS_REGISTER_LANGUAGE_V2
#undef TELVO_FTS_REGISTER_LANGUAGE_V1
#undef TELVO_FTS_REGISTER_LANGUAGE

TELVO_INITIALIZER_GENERAL(FTSRegisterLanguageAliases,
                          TELVO_MAKE_STRING_VECTOR("FTSAllLanguagesRegistered"),
                          TELVO_NO_DEPENDENTS)
(InitializerContext*) {
    struct Alias {
        const FTSLanguage* language;
        const char* alias;
    };
    // Each version 2 language except "none" has one alias. Version 1 gets none here, as its list
    // holds codes such as "en" as languages of their own.
    static const Alias kAliases[] = {
        {&languageDanishV2, "da"},    {&languageDutchV2, "nl"},      {&languageEnglishV2, "en"},
        {&languageFinnishV2, "fi"},   {&languageFrenchV2, "fr"},     {&languageGermanV2, "de"},
        {&languageHungarianV2, "hu"}, {&languageItalianV2, "it"},    {&languageNorwegianV2, "nb"},
        {&languagePortugueseV2, "pt"}, {&languageRomanianV2, "ro"},  {&languageRussianV2, "ru"},
        {&languageSpanishV2, "es"},   {&languageSwedishV2, "sv"},    {&languageTurkishV2, "tr"},
    };
    // A rerun of the initializer graph finds the aliases in place.
    for (const Alias& entry : kAliases) {
        if (languageMapV2.count(entry.alias) == 0)
            FTSLanguage::registerLanguageAlias(entry.language, entry.alias, TEXT_INDEX_VERSION_2);
    }
    return Status::OK();
}

}  // namespace fts
}  // namespace telvo
