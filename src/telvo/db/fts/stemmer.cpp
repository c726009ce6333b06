/*
 * Stems words through the Snowball library and keeps recent stems in a fixed table. A Stemmer gets
 * its library object in the constructor, or none for "none", and that null pointer alone decides
 * later whether stem copies the word or calls the library. StemCache sits in front of one Stemmer
 * and asks it only when the slot a word hashes to is empty or holds another word.
 */
#include "telvo/db/fts/stemmer.h"

#include "telvo/bson/message_stream.h"
#include "telvo/db/fts/stemmer_library.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/util/fail_point_registry.h"

namespace telvo {
namespace fts {

TELVO_FAIL_POINT_DEFINE(stemmerFailsToStem);

Stemmer::Stemmer(const FTSLanguage* language) : Stemmer(StringData(language->canonicalName())) {}

Stemmer::Stemmer(StringData algorithmName) : _algorithmName(algorithmName.toString()) {
    if (_algorithmName == "none")
        return;
    _stemmer = stemmerLibrary().newStemmer(_algorithmName.c_str(), "UTF_8");
    // Without its stemmer a language would be indexed and queried unstemmed,
    // and its terms would silently stop meeting those stored before.
    uassert(40580,
            MessageStream() << "text search cannot create the stemmer for language \""
                            << _algorithmName << "\"",
            _stemmer);
}

Stemmer::~Stemmer() {
    if (_stemmer) {
        stemmerLibrary().deleteStemmer(_stemmer);
        _stemmer = nullptr;
    }
}

std::string Stemmer::stem(StringData word) const {
    if (!_stemmer)
        return word.toString();

    const sb_symbol* stemmed = stemmerFailsToStem.shouldFail()
        ? nullptr
        : stemmerLibrary().stem(_stemmer, reinterpret_cast<const sb_symbol*>(word.rawData()),
                          static_cast<int>(word.size()));
    uassert(40581,
            MessageStream() << "text search failed to stem a word of " << word.size()
                            << " bytes in language \"" << _algorithmName << "\"",
            stemmed);
    return std::string(reinterpret_cast<const char*>(stemmed),
                       static_cast<std::size_t>(stemmerLibrary().length(_stemmer)));
}

StemCache::StemCache(const Stemmer* stemmer, std::size_t slots) : _stemmer(stemmer) {
    // A power of two lets stem choose a slot with a mask: 5 slots asked for become 8 with mask 7,
    // and 0 become 1 with mask 0.
    std::size_t size = 1;
    while (size < slots)
        size *= 2;
    _slots.resize(size);
}

const std::string& StemCache::stem(StringData word) {
    Slot& slot = _slots[StringData::Hasher()(word) & (_slots.size() - 1)];
    // The filled flag is needed because an unused slot holds an empty word, which would match a
    // lookup of the empty string.
    if (slot.filled && StringData(slot.word.data(), slot.word.size()) == word)
        return slot.stem;
    // Marked empty while stem and word are replaced, so that a throw between the two cannot leave
    // the old word paired with the new stem.
    slot.filled = false;
    slot.stem = _stemmer->stem(word);
    slot.word.assign(word.rawData(), word.size());
    slot.filled = true;
    return slot.stem;
}

}  // namespace fts
}  // namespace telvo
