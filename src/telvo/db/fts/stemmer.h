// A Stemmer reduces the words of one text-search language to their stems
// through the Snowball stemmer library, so that index terms and query terms
// meet on a common form of each word. The language "none" is not stemmed:
// every word comes back unchanged.
//
// Ownership and threads: a Stemmer owns its library stemmer alone and is
// never copied. The library keeps the result of the last stem in a buffer
// of its own, so one Stemmer serves one thread at a time. Whoever stems owns
// the Stemmer: a parsed text query, a text matcher and a document scorer each
// make their own for their language, on the thread that runs them; two
// Stemmers of one language are independent and may run on two threads at
// once. That gives one stemmer per language per thread without any lock.
//
// Errors: a library that cannot make the stemmer of a stemmed language, or
// that fails to stem a word (it runs out of memory), raises UserException
// 40580 or 40581 naming the algorithm, so the write or query that stems fails
// with that message; nothing is stemmed wrongly in silence.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "telvo/db/fts/fts_language.h"
#include "telvo/foundation/string_data.h"

struct sb_stemmer;

namespace telvo {

class FailPoint;

namespace fts {

// Switched on, every stem operation of a stemmed language fails as the
// library's does when it runs out of memory.
extern FailPoint stemmerFailsToStem;

class Stemmer {
public:
    // The stemmer of a registered language, by its canonical name.
    explicit Stemmer(const FTSLanguage* language);

    // The stemmer of the library algorithm with the given name ("none" stems
    // nothing). UserException 40580 when the library has no stemmer for it.
    explicit Stemmer(StringData algorithmName);

    Stemmer(const Stemmer&) = delete;
    Stemmer& operator=(const Stemmer&) = delete;

    ~Stemmer();

    // The stem of the word, a string of its own that later calls leave alone.
    // The bytes go to the library unchanged (no case folding, no encoding
    // check). UserException 40581 when the library fails.
    std::string stem(StringData word) const;

private:
    std::string _algorithmName;
    struct sb_stemmer* _stemmer = nullptr;
};

// StemCache: the stems of the words one Stemmer met last, so that a word met
// again is not stemmed again. A stem depends on its word alone, so every
// stem it gives is the one the Stemmer gives. It holds a fixed number of
// slots, each the last word whose hash chose it, and never grows.
//
// Ownership and threads: it borrows the Stemmer, which must outlive it, and
// like the Stemmer serves one thread at a time.
class StemCache {
public:
    static constexpr std::size_t kDefaultSlots = 4096;

    // slots is rounded up to a power of two.
    explicit StemCache(const Stemmer* stemmer, std::size_t slots = kDefaultSlots);

    StemCache(const StemCache&) = delete;
    StemCache& operator=(const StemCache&) = delete;

    // The stem of the word, valid until the next call. Throws what
    // Stemmer::stem throws, and then holds no stem of that word.
    const std::string& stem(StringData word);

private:
    struct Slot {
        bool filled = false;
        std::string word;
        std::string stem;
    };

    const Stemmer* _stemmer;
    std::vector<Slot> _slots;
};

}  // namespace fts
}  // namespace telvo
