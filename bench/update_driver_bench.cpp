// UpdateDriver::update of one 1 KB document, in place against out of place:
// a $set of an int field to another int and a $inc of an int field. In
// place, each run loads the stored bytes with in-place updates on, takes the
// damage and patches a copy of the stored bytes with it; out of place, it
// loads them with in-place updates off and writes out the whole new document
// (getObject). The ratio of the two times is what writing a change as damage
// saves over rewriting the document.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/bson/mutable/document.h"
#include "telvo/db/ops/modifier_table.h"
#include "telvo/db/ops/update_driver.h"

namespace telvo {
namespace {

constexpr int kDocumentBytes = 1024;

// {_id: 1, a: 7, n: 40, f10: "x...", ..., f25: "x...", pad: "x..."}: 1024
// bytes (16 filler fields of 60 bytes and a pad of 36).
BSONObj storedDocument() {
    BSONObjBuilder builder;
    builder.append("_id", 1);
    builder.append("a", 7);
    builder.append("n", 40);
    for (int filler = 10; filler < 26; ++filler)
        builder.append("f" + std::to_string(filler), std::string(50, 'x'));
    builder.append("pad", std::string(26, 'x'));
    BSONObj stored = builder.obj();
    if (stored.objsize() != kDocumentBytes)
        std::abort();
    return stored;
}

struct PreparedUpdate {
    explicit PreparedUpdate(const char* updateText)
        : update(fromjson(updateText)), stored(storedDocument()), driver(UpdateDriver::Options()) {
        if (!modifiertable::buildModifierTable(nullptr).isOK() || !driver.parse(update).isOK())
            std::abort();
    }

    const BSONObj update;
    const BSONObj stored;
    UpdateDriver driver;
};

void BM_UpdateDriverInPlace(benchmark::State& state, const char* updateText) {
    PreparedUpdate prepared(updateText);
    const std::size_t size = static_cast<std::size_t>(prepared.stored.objsize());
    std::string target(size, '\0');
    MutableDocument doc;
    DamageVector damages;
    for (auto _ : state) {
        std::memcpy(target.data(), prepared.stored.bytes(), size);
        doc.reset(prepared.stored, MutableDocument::kInPlaceOn);
        if (!prepared.driver.update(StringData(), &doc).isOK())
            std::abort();
        const char* source = nullptr;
        if (!doc.takeDamages(&damages, &source))
            std::abort();
        for (const DamageRecord& damage : damages)
            std::memcpy(target.data() + damage.targetOffset, source + damage.sourceOffset,
                        damage.size);
        benchmark::DoNotOptimize(target.data());
    }
    state.counters["document_bytes"] = static_cast<double>(size);
}
BENCHMARK_CAPTURE(BM_UpdateDriverInPlace, set_int, "{$set: {a: 8}}");
BENCHMARK_CAPTURE(BM_UpdateDriverInPlace, inc_int, "{$inc: {n: 1}}");

void BM_UpdateDriverOutOfPlace(benchmark::State& state, const char* updateText) {
    PreparedUpdate prepared(updateText);
    MutableDocument doc;
    for (auto _ : state) {
        doc.reset(prepared.stored, MutableDocument::kInPlaceOff);
        if (!prepared.driver.update(StringData(), &doc).isOK())
            std::abort();
        BSONObj written = doc.getObject();
        benchmark::DoNotOptimize(written.bytes());
    }
    state.counters["document_bytes"] = static_cast<double>(prepared.stored.objsize());
}
BENCHMARK_CAPTURE(BM_UpdateDriverOutOfPlace, set_int, "{$set: {a: 8}}");
BENCHMARK_CAPTURE(BM_UpdateDriverOutOfPlace, inc_int, "{$inc: {n: 1}}");

}  // namespace
}  // namespace telvo
