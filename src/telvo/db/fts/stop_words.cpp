#include "telvo/db/fts/stop_words.h"

#include "telvo/foundation/global_initializer_registerer.h"

namespace telvo {
namespace fts {

namespace {

using StopWordsRegistry = UnorderedFastKeyTable<StringData, std::string, const StopWords*>;

// The sets by language, and the shared empty one.
struct LoadedStopWords {
    const StopWords* empty = new StopWords();
    StopWordsRegistry registry;
};

// Made at the first lookup, once, and like the sets it points to never
// freed, so that lookups stay valid until the process ends. A process that
// runs no text search never builds the lists.
const LoadedStopWords& loadedStopWords() {
    static const LoadedStopWords* const loaded = [] {
        auto* made = new LoadedStopWords();
        StopWords::WordListTable lists(20, 0.05);
        StopWords::loadAll(&lists);
        for (const auto& [languageName, words] : lists)
            made->registry.get(StringData(languageName)) = new StopWords(words);
        return made;
    }();
    return *loaded;
}

}  // namespace

StopWords::StopWords(const std::set<std::string>& words) : _words(words.begin(), words.end()) {}

const StopWords* StopWords::getStopWords(const FTSLanguage* language) {
    const LoadedStopWords& loaded = loadedStopWords();
    const auto found = loaded.registry.find(StringData(language->canonicalName()));
    return found == loaded.registry.end() ? loaded.empty : found->second;
}

// The node after which text search may run; the sets themselves are made
// at the first lookup, and a rerun of the graph finds them in place.
TELVO_INITIALIZER(StopWords)(InitializerContext*) {
    return Status::OK();
}

}  // namespace fts
}  // namespace telvo
