#include "telvo/db/fts/stop_words.h"

#include "telvo/foundation/global_initializer_registerer.h"

namespace telvo {
namespace fts {

namespace {

using StopWordsRegistry = UnorderedFastKeyTable<StringData, std::string, const StopWords*>;

// Both are filled once by the initializer "StopWords" and, like the sets they
// point to, never freed, so that lookups stay valid until the process ends.
const StopWords* emptyStopWords = nullptr;
StopWordsRegistry* const stopWordsRegistry = new StopWordsRegistry();

}  // namespace

StopWords::StopWords(const std::set<std::string>& words) : _words(words.begin(), words.end()) {}

const StopWords* StopWords::getStopWords(const FTSLanguage* language) {
    const std::string& name = language->canonicalName();
    if (stopWordsRegistry->empty())
        return emptyStopWords;
    const auto found = stopWordsRegistry->find(StringData(name));
    return found == stopWordsRegistry->end() ? emptyStopWords : found->second;
}

TELVO_INITIALIZER(StopWords)(InitializerContext*) {
    // A rerun of the initializer graph finds the sets in place.
    if (emptyStopWords)
        return Status::OK();
    emptyStopWords = new StopWords();

    StopWords::WordListTable lists(20, 0.05);
    StopWords::loadAll(&lists);
    for (const auto& [languageName, words] : lists)
        stopWordsRegistry->get(StringData(languageName)) = new StopWords(words);
    return Status::OK();
}

}  // namespace fts
}  // namespace telvo
