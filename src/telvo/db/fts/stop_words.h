// The stop words of text search: the common words of a language that neither
// a text query nor the scoring of a document keeps as terms. Fifteen lists
// are compiled in; the first lookup loads them, once, into one read-only
// StopWords set per language, and every language without a list shares one
// empty set.
//
// Words are UTF-8 byte strings stored exactly as the lists write them and
// compared byte for byte; callers lower-case the ASCII letters of a token and
// look it up before stemming it.
//
// Ownership and threads: the sets are created once and never freed. Any
// thread may call getStopWords and isStopWord without a lock; text search
// runs once the initializer graph, with its node "StopWords", has
// completed.
#pragma once

#include <set>
#include <string>
#include <unordered_set>

#include "telvo/db/fts/fts_language.h"
#include "telvo/foundation/string_data.h"
#include "telvo/util/unordered_fast_key_table.h"

namespace telvo {
namespace fts {

class StopWords {
public:
    // Language name to the words of its list.
    using WordListTable = UnorderedFastKeyTable<StringData, std::string, std::set<std::string>>;

    StopWords() = default;
    explicit StopWords(const std::set<std::string>& words);

    bool isStopWord(const std::string& word) const {
        return _words.count(word) > 0;
    }

    // The set of the language's canonical name, or the shared empty set for
    // a language without a list; never null.
    static const StopWords* getStopWords(const FTSLanguage* language);

    // Adds the fifteen compiled-in lists to the table, each under its
    // language's canonical name; an entry written twice in a list is one word.
    static void loadAll(WordListTable* table);

private:
    std::unordered_set<std::string> _words;
};

}  // namespace fts
}  // namespace telvo
