#include "telvo/db/fts/fts_index_format.h"

#include <algorithm>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/fts/fts_spec.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/global_initializer_registerer.h"

namespace telvo {
namespace fts {

namespace {

constexpr std::size_t kMaxUniqueTerms = 400000;
constexpr long long kMaxKeyBytesPerDocument = 4 * 1024 * 1024;
// A key's size beyond its prefix, suffix and term bytes: the size word, the
// term element's type, empty name, length word and zero byte, the weight
// element and the end byte, with one byte to spare.
constexpr int kKeyOverheadBytes = 23;
constexpr int kIndexKeyBuilderBytes = 512;

BSONObj nullDocument;
BSONElement nullElement;

TELVO_INITIALIZER(FTSIndexFormat)(InitializerContext*) {
    BSONObjBuilder b;
    b.appendNull("");
    nullDocument = b.obj();
    nullElement = nullDocument.firstElement();
    return Status::OK();
}

std::string idText(const BSONObj& obj) {
    return obj.getField("_id").toString();
}

}  // namespace

void FTSIndexFormat::getKeys(const FTSSpec& spec, const BSONObj& obj, KeySet* keys) {
    int extraSize = 0;
    std::vector<BSONElement> extrasBefore;
    std::vector<BSONElement> extrasAfter;
    for (std::size_t i = 0; i < spec.numExtraBefore(); ++i) {
        BSONElement e = obj.getFieldByDottedPath(spec.extraBefore(i));
        if (e.eoo())
            e = nullElement;
        uassert(16675, "cannot have a multi-key as a prefix to a text index", e.type() != Array);
        extrasBefore.push_back(e);
        extraSize += e.size();
    }
    for (std::size_t i = 0; i < spec.numExtraAfter(); ++i) {
        BSONElement e = obj.getFieldByDottedPath(spec.extraAfter(i));
        if (e.eoo())
            e = nullElement;
        extrasAfter.push_back(e);
        extraSize += e.size();
    }

    TermScoreMap term_freqs;
    spec.scoreDocument(obj, &term_freqs);

    uassert(16732,
            "too many unique keys for a single document to have a text index, max is " +
                std::to_string(kMaxUniqueTerms) + " " + idText(obj),
            term_freqs.size() <= kMaxUniqueTerms);

    // The keys of one document share their prefix and suffix values, so they
    // come in the order of their terms; built in that order, each goes in at
    // the set's end.
    std::vector<const TermScoreMap::value_type*> terms;
    terms.reserve(term_freqs.size());
    for (const auto& entry : term_freqs)
        terms.push_back(&entry);
    std::sort(terms.begin(), terms.end(), [](const auto* left, const auto* right) {
        return left->first < right->first;
    });

    long long keyBSONSize = 0;
    for (const TermScoreMap::value_type* entry : terms) {
        const std::string& term = entry->first;
        const double weight = entry->second;
        const int guess = kKeyOverheadBytes + extraSize + static_cast<int>(term.size());
        BSONObjBuilder b(guess);
        for (const BSONElement& e : extrasBefore)
            b.appendAs(e, "");
        appendTermAndWeight(&b, term, weight);
        for (const BSONElement& e : extrasAfter)
            b.appendAs(e, "");
        const BSONObj res = b.obj();
        verify(guess >= res.objsize());

        keys->insert(keys->end(), res);
        keyBSONSize += res.objsize();
        uassert(16733,
                "trying to index text where term list is too big, max is 4mb " + idText(obj),
                keyBSONSize <= kMaxKeyBytesPerDocument);
    }
}

BSONObj FTSIndexFormat::getIndexKey(double weight, const std::string& term, const BSONObj& indexPrefix) {
    BSONObjBuilder b(kIndexKeyBuilderBytes);
    BSONObjIterator it(indexPrefix);
    while (it.hasMore())
        b.appendAs(it.next(), "");
    appendTermAndWeight(&b, term, weight);
    return b.obj();
}

void FTSIndexFormat::appendTermAndWeight(BSONObjBuilder* b, const std::string& term, double weight) {
    verify(weight >= 0 && weight <= MAX_WEIGHT);
    b->append("", term);
    b->append("", weight);
}

}  // namespace fts
}  // namespace telvo
