// What the stage tests share: an InterruptStatus that counts its checks and
// can be told to throw, a context over it, and a first stage that yields a
// fixed list of documents and records how it was used. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telvo/bson/json.h"
#include "telvo/db/pipeline/document_source.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/unittest/global_initializers.h"

namespace telvo {

class CountingInterruptStatus final : public InterruptStatus {
public:
    void checkForInterrupt() override {
        ++checks;
        uassert(11601, "interrupted", !killed);
    }
    std::string checkForInterruptNoAssert() override {
        return killed ? "interrupted" : "";
    }
    int checks = 0;
    bool killed = false;
};

class DocumentListSource final : public DocumentSource {
public:
    DocumentListSource(const ExpressionContextHandle& context, std::vector<Document> documents)
        : DocumentSource(context), _documents(std::move(documents)) {}

    std::optional<Document> getNext() override {
        if (disposed || _next == _documents.size())
            return std::nullopt;
        ++requested;
        return _documents[_next++];
    }
    void dispose() override {
        ++disposeCalls;
        disposed = true;
    }
    bool isValidInitialSource() const override {
        return true;
    }
    Value serialize(bool) const override {
        return Value();
    }

    int requested = 0;
    int disposeCalls = 0;
    bool disposed = false;

private:
    std::vector<Document> _documents;
    std::size_t _next = 0;
};

// One row of a table of stage documents: the stage element as JSON and
// the code it fails with (0 when it parses).
struct StageSpecCase {
    const char* spec;
    int errorCode;
};

class DocumentSourceTestBase : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(unittest::runGlobalInitializersOnce().isOK());
    }

public:

    static Document doc(const char* json) {
        return Document(fromjson(json));
    }
    static std::vector<Document> docs(const std::vector<const char*>& jsons) {
        std::vector<Document> result;
        for (const char* json : jsons)
            result.push_back(doc(json));
        return result;
    }
    // Every document the stage yields, as BSON.
    static std::vector<BSONObj> drain(DocumentSource& stage) {
        std::vector<BSONObj> out;
        while (std::optional<Document> next = stage.getNext())
            out.push_back(next->toBson());
        return out;
    }
    // The JSON texts of the documents the stage yields over input, after its
    // optimize when asked. The stage is spent afterwards: its source is gone.
    std::vector<std::string> runOver(const DocumentSourceHandle& stage, const std::vector<Document>& input,
                                     bool optimized = false) {
        if (optimized)
            stage->optimize();
        DocumentListSource source(stage->getExpressionContext(), input);
        stage->setSource(&source);
        std::vector<std::string> out;
        for (const BSONObj& document : drain(*stage))
            out.push_back(document.jsonString());
        return out;
    }
    // The JSON texts, normalized as runOver gives them.
    static std::vector<std::string> jsonTexts(const std::vector<const char*>& jsons) {
        std::vector<std::string> out;
        for (const char* json : jsons)
            out.push_back(fromjson(json).jsonString());
        return out;
    }
    // The code of the DBException that call throws, or 0.
    template <typename Call>
    static int errorCodeOf(Call call) {
        try {
            call();
        } catch (const DBException& e) {
            return e.getCode();
        }
        return 0;
    }
    // The message of the DBException that call throws, or empty.
    template <typename Call>
    static std::string messageOf(Call call) {
        try {
            call();
        } catch (const DBException& e) {
            return e.what();
        }
        return "";
    }
protected:
    // The stage element {<name>: <json value>}, kept alive here.
    BSONElement spec(const std::string& stageJson) {
        _specs.push_back(fromjson(stageJson.c_str()));
        return _specs.back().firstElement();
    }

    CountingInterruptStatus interrupts;
    ExpressionContextHandle context{new ExpressionContext(interrupts, NamespaceString("test.coll"))};

private:
    std::vector<BSONObj> _specs;
};

}  // namespace telvo
