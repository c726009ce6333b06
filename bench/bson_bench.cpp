// Documents of about 100 B, 10 KB and 1 MB built, iterated, validated and
// compared, and, on the same documents in the same run, nlohmann::json's BSON
// encoder and decoder as the reference, and a memcpy of the same bytes as the
// bound for the walks that read every byte once. The documents hold only the types
// both sides know (numbers, strings, booleans, null, documents and arrays),
// so that nlohmann reads exactly the bytes the builder wrote; it writes them
// back with the same size (its objects keep their keys sorted, so the field
// order differs; its insertion-ordered variant searches linearly on every
// insert and would make the reference quadratic).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "telvo/bson/jsobj.h"

namespace telvo {
namespace {

using Json = nlohmann::json;

constexpr int kSmall = 100;
constexpr int kMedium = 10 * 1024;
constexpr int kLarge = 1024 * 1024;

// The fields of a document, kept apart from any builder so that building can
// be measured on its own. Every eighth field is a sub-document, every
// sixteenth an array.
struct FieldRecipe {
    enum Kind { Int, Long, Double, Text, Boolean, Nothing, SubDocument, IntArray } kind;
    std::string name;
    long long number;
    std::string text;
};

std::vector<FieldRecipe> makeFields(int targetSize) {
    std::vector<FieldRecipe> fields;
    int size = 5;
    for (int i = 0; size < targetSize; ++i) {
        FieldRecipe f;
        // Appended rather than concatenated: GCC 12 warns falsely on
        // literal + std::string here.
        f.name = "f";
        f.name += std::to_string(i);
        f.number = i * 7919LL;
        if (i % 16 == 15)
            f.kind = FieldRecipe::IntArray;
        else if (i % 8 == 7)
            f.kind = FieldRecipe::SubDocument;
        else
            f.kind = static_cast<FieldRecipe::Kind>(i % 6);
        if (f.kind == FieldRecipe::Long)
            f.number += 1LL << 40;
        if (f.kind == FieldRecipe::Text || f.kind == FieldRecipe::SubDocument)
            f.text = std::string("value-").append(std::to_string(i)).append("-abcdefghij");
        static const int kApproxSizes[] = {4, 8, 8, 25, 1, 0, 40, 40};
        size += 2 + static_cast<int>(f.name.size()) + kApproxSizes[f.kind];
        fields.push_back(f);
    }
    return fields;
}

void appendFields(BSONObjBuilder& b, const std::vector<FieldRecipe>& fields) {
    for (const FieldRecipe& f : fields) {
        switch (f.kind) {
            case FieldRecipe::Int:
                b.append(f.name, static_cast<int>(f.number));
                break;
            case FieldRecipe::Long:
                b.append(f.name, f.number);
                break;
            case FieldRecipe::Double:
                b.append(f.name, f.number * 0.5);
                break;
            case FieldRecipe::Text:
                b.append(f.name, f.text);
                break;
            case FieldRecipe::Boolean:
                b.append(f.name, (f.number & 1) != 0);
                break;
            case FieldRecipe::Nothing:
                b.appendNull(f.name);
                break;
            case FieldRecipe::SubDocument: {
                BSONObjBuilder sub(b.subobjStart(f.name));
                sub.append("x", static_cast<int>(f.number));
                sub.append("y", f.text);
                sub.done();
                break;
            }
            case FieldRecipe::IntArray: {
                BSONArrayBuilder array(b.subarrayStart(f.name));
                for (int k = 0; k < 4; ++k)
                    array.append(static_cast<int>(f.number) + k);
                array.done();
                break;
            }
        }
    }
}

BSONObj buildDocument(const std::vector<FieldRecipe>& fields) {
    BSONObjBuilder b;
    appendFields(b, fields);
    return b.obj();
}

// One size's document in both forms.
struct Corpus {
    std::vector<FieldRecipe> fields;
    BSONObj document;
    BSONObj copy;  // equal, in its own buffer
    std::vector<std::uint8_t> bytes;
    Json json;
    Json jsonCopy;
};

const Corpus& corpus(int size) {
    static std::map<int, Corpus> corpora;
    auto found = corpora.find(size);
    if (found != corpora.end())
        return found->second;
    Corpus& c = corpora[size];
    c.fields = makeFields(size);
    c.document = buildDocument(c.fields);
    c.copy = c.document.copy();
    c.bytes.assign(c.document.bytes(), c.document.bytes() + c.document.objsize());
    c.json = Json::from_bson(c.bytes);
    c.jsonCopy = c.json;
    if (Json::to_bson(c.json).size() != c.bytes.size()) {
        std::fprintf(stderr, "nlohmann does not write back a document of the same size\n");
        std::abort();
    }
    return c;
}

void setBytes(benchmark::State& state, const Corpus& c) {
    state.SetBytesProcessed(state.iterations() * c.document.objsize());
    state.counters["docBytes"] = c.document.objsize();
}

// Every element at every level, without recursion.
double iterateAll(const BSONObj& document) {
    double sum = 0;
    std::vector<BSONObjIterator> stack{BSONObjIterator(document)};
    while (!stack.empty()) {
        if (!stack.back().hasMore()) {
            stack.pop_back();
            continue;
        }
        const BSONElement e = stack.back().next();
        if (e.isABSONObj())
            stack.emplace_back(e.embeddedObject());
        else
            sum += e.numberDouble() + e.size();
    }
    return sum;
}

void BM_BsonBuild(benchmark::State& state) {
    const Corpus& c = corpus(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        BSONObjBuilder b;
        appendFields(b, c.fields);
        benchmark::DoNotOptimize(b.done().objsize());
    }
    setBytes(state, c);
}

void BM_BsonIterate(benchmark::State& state) {
    const Corpus& c = corpus(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(iterateAll(c.document));
    setBytes(state, c);
}

void BM_BsonValidate(benchmark::State& state) {
    const Corpus& c = corpus(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const Status status = validateBSON(c.document.bytes(), c.document.objsize());
        benchmark::DoNotOptimize(status.isOK());
    }
    setBytes(state, c);
}

// Two equal documents in different buffers: the comparison walks everything.
void BM_BsonCompare(benchmark::State& state) {
    const Corpus& c = corpus(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(c.document.woCompare(c.copy));
    setBytes(state, c);
}

// The bound for validation and iteration: a copy of the same bytes into a
// buffer of the same size, made once.
void BM_MemcpyDocument(benchmark::State& state) {
    const Corpus& c = corpus(static_cast<int>(state.range(0)));
    std::vector<char> target(c.bytes.size());
    for (auto _ : state) {
        std::memcpy(target.data(), c.document.bytes(), c.bytes.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    setBytes(state, c);
}

// The reference: nlohmann::json encoding its tree of the same document.
void BM_NlohmannEncode(benchmark::State& state) {
    const Corpus& c = corpus(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(Json::to_bson(c.json).size());
    setBytes(state, c);
}

// The reference: nlohmann::json decoding (and checking) the same bytes.
void BM_NlohmannDecode(benchmark::State& state) {
    const Corpus& c = corpus(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(Json::from_bson(c.bytes).size());
    setBytes(state, c);
}

// The reference: nlohmann::json comparing two equal decoded trees.
void BM_NlohmannCompare(benchmark::State& state) {
    const Corpus& c = corpus(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(c.json == c.jsonCopy);
    setBytes(state, c);
}

#define TELVO_BSON_SIZES Arg(kSmall)->Arg(kMedium)->Arg(kLarge)
BENCHMARK(BM_BsonBuild)->TELVO_BSON_SIZES;
BENCHMARK(BM_NlohmannEncode)->TELVO_BSON_SIZES;
BENCHMARK(BM_MemcpyDocument)->TELVO_BSON_SIZES;
BENCHMARK(BM_BsonIterate)->TELVO_BSON_SIZES;
BENCHMARK(BM_BsonValidate)->TELVO_BSON_SIZES;
BENCHMARK(BM_NlohmannDecode)->TELVO_BSON_SIZES;
BENCHMARK(BM_BsonCompare)->TELVO_BSON_SIZES;
BENCHMARK(BM_NlohmannCompare)->TELVO_BSON_SIZES;

}  // namespace
}  // namespace telvo
