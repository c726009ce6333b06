// fromjson over JSON texts of about 100 B, 10 KB and 1 MB and, on the same
// texts in the same run, RapidJSON as the reference: its DOM parse into a
// rapidjson::Document, and its SAX reader driving a BSONObjBuilder, which
// makes the same BSON document that fromjson makes. The texts hold only
// what strict JSON has (integers, doubles, strings with escapes, booleans,
// null, objects and arrays), as the JSON writer prints them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/reader.h>

#include "telvo/bson/jsobj.h"

namespace telvo {
namespace {

constexpr int kSmall = 100;
constexpr int kMedium = 10 * 1024;
constexpr int kLarge = 1024 * 1024;

// Fields in turn: an int, a double, a string, a bool, a null, a long-ish
// int; every eighth a small sub-document, every sixteenth an array of ints.
void appendField(BSONObjBuilder& b, int i) {
    std::string name = "field";
    name += std::to_string(i);
    if (i % 16 == 15) {
        BSONArrayBuilder array(b.subarrayStart(name));
        for (int k = 0; k < 8; ++k)
            array.append(i * 10 + k);
        array.done();
        return;
    }
    if (i % 8 == 7) {
        BSONObjBuilder sub(b.subobjStart(name));
        sub.append("x", i);
        sub.append("y", "nested \"text\"");
        sub.append("z", i * 0.25);
        sub.done();
        return;
    }
    switch (i % 6) {
        case 0:
            b.append(name, i * 7919);
            break;
        case 1:
            b.append(name, i * 1.0625 + 0.001);
            break;
        case 2:
            b.append(name, "value-" + std::to_string(i) + "-abcdefghij\tklm");
            break;
        case 3:
            b.append(name, i % 4 == 1);
            break;
        case 4:
            b.appendNull(name);
            break;
        default:
            b.append(name, 1000000000 + i);
    }
}

struct Corpus {
    std::string text;
    BSONObj document;
};

const Corpus& corpus(int size) {
    static std::map<int, Corpus> corpora;
    auto found = corpora.find(size);
    if (found != corpora.end())
        return found->second;
    Corpus& c = corpora[size];
    // The fewest fields whose text reaches the size.
    const auto documentOf = [](int fields) {
        BSONObjBuilder b;
        for (int i = 0; i < fields; ++i)
            appendField(b, i);
        return b.obj();
    };
    const auto textSize = [&](int fields) {
        return static_cast<int>(documentOf(fields).jsonString(Extended).size());
    };
    int enough = 1;
    while (textSize(enough) < size)
        enough *= 2;
    int tooFew = enough / 2;
    while (enough - tooFew > 1) {
        const int middle = (tooFew + enough) / 2;
        (textSize(middle) < size ? tooFew : enough) = middle;
    }
    c.document = documentOf(enough);
    c.text = c.document.jsonString(Extended);
    if (!fromjson(c.text).binaryEqual(c.document)) {
        std::fprintf(stderr, "fromjson does not read back the document\n");
        std::abort();
    }
    return c;
}

void setBytes(benchmark::State& state, const Corpus& c) {
    state.SetBytesProcessed(state.iterations() * static_cast<long long>(c.text.size()));
    state.counters["textBytes"] = static_cast<double>(c.text.size());
}

// RapidJSON's SAX events appended into BSON builders, one per open object
// or array, with the next array index kept beside each.
class BsonHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, BsonHandler> {
public:
    BsonHandler() : _top(std::make_unique<BSONObjBuilder>()) {}

    BSONObj obj() {
        return _top->obj();
    }

    bool Null() {
        current().appendNull(nextName());
        return true;
    }
    bool Bool(bool value) {
        current().append(nextName(), value);
        return true;
    }
    bool Int(int value) {
        current().append(nextName(), value);
        return true;
    }
    bool Uint(unsigned value) {
        return value <= 2147483647u ? Int(static_cast<int>(value)) : Int64(value);
    }
    bool Int64(std::int64_t value) {
        current().append(nextName(), static_cast<long long>(value));
        return true;
    }
    bool Uint64(std::uint64_t value) {
        return Double(static_cast<double>(value));
    }
    bool Double(double value) {
        current().append(nextName(), value);
        return true;
    }
    bool String(const char* text, rapidjson::SizeType length, bool) {
        current().append(nextName(), StringData(text, length));
        return true;
    }
    bool Key(const char* text, rapidjson::SizeType length, bool) {
        _key.assign(text, length);
        return true;
    }
    bool StartObject() {
        if (_levels.empty() && !_started) {
            _started = true;
            return true;
        }
        open(false);
        return true;
    }
    bool EndObject(rapidjson::SizeType) {
        close();
        return true;
    }
    bool StartArray() {
        open(true);
        return true;
    }
    bool EndArray(rapidjson::SizeType) {
        close();
        return true;
    }

private:
    struct Level {
        std::unique_ptr<BSONObjBuilder> builder;
        bool isArray;
        int index;
    };

    BSONObjBuilder& current() {
        return _levels.empty() ? *_top : *_levels.back().builder;
    }
    StringData nextName() {
        if (_levels.empty() || !_levels.back().isArray)
            return _key;
        _index = std::to_string(_levels.back().index++);
        return _index;
    }
    void open(bool isArray) {
        BSONObjBuilder& parent = current();
        const StringData name = nextName();
        BufBuilder& buffer = isArray ? parent.subarrayStart(name) : parent.subobjStart(name);
        _levels.push_back(Level{std::make_unique<BSONObjBuilder>(buffer), isArray, 0});
    }
    void close() {
        if (_levels.empty())
            return;
        _levels.back().builder->done();
        _levels.pop_back();
    }

    std::unique_ptr<BSONObjBuilder> _top;
    std::vector<Level> _levels;
    std::string _key;
    std::string _index;
    bool _started = false;
};

void BM_Fromjson(benchmark::State& state) {
    const Corpus& c = corpus(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(fromjson(c.text).objsize());
    setBytes(state, c);
}

// The reference: RapidJSON's DOM parse of the same text.
void BM_RapidJsonDocument(benchmark::State& state) {
    const Corpus& c = corpus(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        rapidjson::Document document;
        document.Parse(c.text.c_str(), c.text.size());
        if (document.HasParseError())
            state.SkipWithError("RapidJSON refused the text");
        benchmark::DoNotOptimize(document.MemberCount());
    }
    setBytes(state, c);
}

// The reference on equal terms: RapidJSON's SAX reader building the same
// BSON document.
void BM_RapidJsonSaxToBson(benchmark::State& state) {
    const Corpus& c = corpus(static_cast<int>(state.range(0)));
    {
        BsonHandler handler;
        rapidjson::Reader reader;
        rapidjson::StringStream stream(c.text.c_str());
        if (!reader.Parse(stream, handler) || !handler.obj().binaryEqual(c.document))
            state.SkipWithError("the SAX handler does not build the same document");
    }
    for (auto _ : state) {
        BsonHandler handler;
        rapidjson::Reader reader;
        rapidjson::StringStream stream(c.text.c_str());
        reader.Parse(stream, handler);
        benchmark::DoNotOptimize(handler.obj().objsize());
    }
    setBytes(state, c);
}

#define TELVO_JSON_SIZES Arg(kSmall)->Arg(kMedium)->Arg(kLarge)
BENCHMARK(BM_Fromjson)->TELVO_JSON_SIZES;
BENCHMARK(BM_RapidJsonDocument)->TELVO_JSON_SIZES;
BENCHMARK(BM_RapidJsonSaxToBson)->TELVO_JSON_SIZES;

}  // namespace
}  // namespace telvo
