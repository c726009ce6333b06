/*
 * Builds small dump files byte by byte, passes them through processFile and checks the documents
 * handed to gotObject, the returned count and the lines logged. Helpers encode a valid document
 * from JSON, then spoil one chosen byte or add a bare length prefix, so that a case can aim at one
 * particular check. The options live in the process-wide toolGlobalParams and
 * bsonToolGlobalParams, which the tests overwrite and the fixture puts back. With a filter set,
 * run() has to come before processFile, because it makes the matcher that processFile
 * dereferences.
 */
#include "telvo/tools/bson_tool.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/json.h"
#include "telvo/logger/log_manager.h"
#include "telvo/tools/tool_options.h"
#include "telvo/unittest/exception_code.h"
#include "telvo/unittest/log_capture.h"
#include "telvo/unittest/log_level.h"
#include "telvo/unittest/temp_dir.h"

namespace telvo {
namespace {

// Keeps a copy of every document it is handed.
class CollectingTool : public BSONTool {
public:
    int doRun() override {
        ++doRunCalls;
        return 7;
    }
    void printHelp(std::ostream&) override {}
    void gotObject(const BSONObj& obj) override {
        // Stored as text because the document points into processFile's read buffer, which the
        // next document overwrites.
        received.push_back(obj.toString());
    }
    bool hasMatcher() const {
        return _filterMatcher != nullptr;
    }

    std::vector<std::string> received;
    int doRunCalls = 0;
};

std::string bytesOf(const char* json) {
    const BSONObj document = fromjson(json);
    return std::string(document.bytes(), document.objsize());
}

std::string lengthPrefix(std::int32_t length) {
    std::string bytes(4, '\0');
    // Lowest byte first, as processFile reads it: 20 becomes 14 00 00 00 in hex. The cast to
    // unsigned makes the shift work on the bit pattern, so -7 becomes f9 ff ff ff.
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>((static_cast<std::uint32_t>(length) >> (8 * i)) & 0xff);
    return bytes;
}

// {s: "ab"} with the string's terminating zero replaced: validation
// refuses it, rendering shows the string up to its stated length.
std::string unterminatedString() {
    std::string bytes = bytesOf("{s: 'ab'}");
    // The document is 15 bytes: length 0-3, type 4, name 5-6, string length 7-10, "ab" 11-12, the
    // string's zero 13, the closing zero 14. Index 15 - 2 = 13 is therefore the string's zero.
    bytes[bytes.size() - 2] = 'c';
    return bytes;
}

// {s: "ab"} whose string claims more bytes than the document holds:
// rendering gives up inside it.
std::string overlongString() {
    std::string bytes = bytesOf("{s: 'ab'}");
    // Byte 7 is the low byte of the string's length, 3 until now for "ab" and its zero. With 40
    // the string would reach from byte 11 to byte 50. The document's own length stays right, so
    // the reader can still step past it.
    bytes[7] = 40;
    return bytes;
}

class BSONToolTest : public ::testing::Test {
protected:
    ~BSONToolTest() override {
        toolGlobalParams = _savedTool;
        bsonToolGlobalParams = _savedBson;
    }

    std::string writeDumpFile(const std::string& bytes) {
        const std::string path = _dir.file("dump.bson");
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before the path is returned. Opening truncates, which lets a test write the same path
        // for case after case.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    void setFilter(const char* filter) {
        bsonToolGlobalParams.filter = filter;
        bsonToolGlobalParams.hasFilter = true;
        EXPECT_EQ(7, tool.run());
    }

    CollectingTool tool;
    unittest::LogCapture info{logger::globalLogManager()->getNamedDomain("toolNonErrorOutput")};
    unittest::LogCapture errors{logger::globalLogManager()->getNamedDomain("toolErrorOutput")};

private:
    const ToolGlobalParams _savedTool = toolGlobalParams;
    const BSONToolGlobalParams _savedBson = bsonToolGlobalParams;
    unittest::TempDir _dir{"dump"};
};

TEST_F(BSONToolTest, RunMakesTheFilterMatcherBeforeDoRun) {
    bsonToolGlobalParams.hasFilter = false;
    EXPECT_EQ(7, tool.run());
    EXPECT_FALSE(tool.hasMatcher());

    setFilter("{a: {$gt: 1}}");
    EXPECT_TRUE(tool.hasMatcher());
    EXPECT_EQ(2, tool.doRunCalls);

    // hasFilter is still true from setFilter, so run() parses this query. The matcher's throw
    // leaves run() before doRun(), which is why the call count stays at 2.
    bsonToolGlobalParams.filter = "{a: {$bogus: 1}}";
    const auto thrown = unittest::thrownException([&] { tool.run(); });
    ASSERT_TRUE(thrown);
    EXPECT_NE(std::string::npos, thrown->message.find("bad query: ")) << thrown->message;
    EXPECT_EQ(2, tool.doRunCalls);
}

TEST_F(BSONToolTest, ReadsDocumentsAndReportsCounts) {
    const std::string a1 = bytesOf("{a: 1}");
    const std::string a2 = bytesOf("{a: 2, b: 'x'}");
    struct Case {
        const char* name;
        std::string file;
        bool objcheck;
        const char* filter;
        std::vector<std::string> received;
        std::vector<std::string> infoLines;
        int errorLines;
        const char* errorText;
    };
    // A refused document gives 4 error lines: heading, size, reason and rendered text. It counts
    // as found but does not reach the matcher, so "invalid and filtered" gives 3 found, 1 skipped
    // and 1 processed. With objcheck off the same damaged string goes on to gotObject.
    const Case cases[] = {
        {"two valid", a1 + a2, true, nullptr, {"{ a: 1 }", "{ a: 2, b: \"x\" }"}, {"2 objects found\n"}, 0, ""},
        {"filtered", a1 + a2, true, "{a: 2}", {"{ a: 2, b: \"x\" }"},
         {"2 objects found\n", "1 objects processed\n"}, 0, ""},
        {"invalid skipped", a1 + unterminatedString() + a2, true, nullptr,
         {"{ a: 1 }", "{ a: 2, b: \"x\" }"}, {"3 objects found\n", "1 invalid objects skipped\n"}, 4,
         "complete object: { s: \"ab\" }\n"},
        {"unrenderable skipped", overlongString() + a2, true, nullptr, {"{ a: 2, b: \"x\" }"},
         {"2 objects found\n", "1 invalid objects skipped\n"}, 4, "object up to error: { "},
        {"invalid and filtered", unterminatedString() + a1 + a2, true, "{a: 1}", {"{ a: 1 }"},
         {"3 objects found\n", "1 invalid objects skipped\n", "1 objects processed\n"}, 4, "size: 15\n"},
        {"noobjcheck hands invalid on", a1 + unterminatedString(), false, nullptr,
         {"{ a: 1 }", "{ s: \"ab\" }"}, {"2 objects found\n"}, 0, ""},
        {"empty", "", true, nullptr, {}, {"file @ empty, skipping\n"}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CollectingTool caseTool;
        unittest::LogCapture caseInfo{logger::globalLogManager()->getNamedDomain("toolNonErrorOutput")};
        unittest::LogCapture caseErrors{logger::globalLogManager()->getNamedDomain("toolErrorOutput")};
        bsonToolGlobalParams.objcheck = c.objcheck;
        bsonToolGlobalParams.hasFilter = c.filter != nullptr;
        bsonToolGlobalParams.filter = c.filter ? c.filter : "";
        EXPECT_EQ(7, caseTool.run());

        const std::string path = writeDumpFile(c.file);
        EXPECT_EQ(static_cast<long long>(c.received.size()), caseTool.processFile(path));
        EXPECT_EQ(c.received, caseTool.received);

        std::vector<std::string> expectedInfo;
        for (std::string line : c.infoLines) {
            if (const auto at = line.find('@'); at != std::string::npos)
                line.replace(at, 1, path);
            expectedInfo.push_back(line);
        }
        EXPECT_EQ(expectedInfo, caseInfo.lines());
        EXPECT_EQ(c.errorLines, static_cast<int>(caseErrors.lines().size()));
        if (c.errorLines) {
            EXPECT_EQ("INVALID OBJECT - going to try and print out \n", caseErrors.lines()[0]);
            EXPECT_EQ(1, caseErrors.count(c.errorText));
        }
    }
}

TEST_F(BSONToolTest, CorruptFileIsAnErrorNamingTheFileAndOffset) {
    const std::string a1 = bytesOf("{a: 1}");
    // {a: 1} takes 12 bytes, so the error names offset 12, the start of the second document, even
    // when the file ends further on.
    const std::string offsetOfSecond = " at offset " + std::to_string(a1.size());
    struct Case {
        const char* name;
        std::string file;
        int code;
        std::string text;
    };
    // A length of 20 promises 16 bytes behind the prefix, and 10 are there. 0x1100000 is 17825792,
    // the buffer size itself, which the strict comparison refuses. 16793601 is below that and its
    // bytes are all present, so both reads succeed and the largest document size is what stops it.
    const Case cases[] = {
        {"trailing bytes", a1 + "\x05\x00\x00", 28600, "ends inside a document's length prefix (amt == 4)"},
        {"truncated document", a1 + lengthPrefix(20) + std::string(10, 'x'), 28601,
         "ends inside a document of 20 bytes (amt == (size_t)( size - 4 ))"},
        {"length 4", a1 + lengthPrefix(4) + a1, 10264, "invalid object size: 4 in file "},
        {"length 0", a1 + lengthPrefix(0) + a1, 10264, "invalid object size: 0 in file "},
        {"negative length", a1 + lengthPrefix(-7) + a1, 10264, "invalid object size: -7 in file "},
        {"length of the buffer", a1 + lengthPrefix(0x1100000), 10264, "invalid object size: 17825792"},
        {"above the largest document", a1 + lengthPrefix(16793601) + std::string(16793597, '\0'), 10334,
         "BSONObj size: 16793601"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CollectingTool caseTool;
        const std::string path = writeDumpFile(c.file);
        const auto thrown = unittest::thrownException([&] { caseTool.processFile(path); });
        ASSERT_TRUE(thrown);
        EXPECT_EQ(c.code, thrown->code);
        EXPECT_NE(std::string::npos, thrown->message.find(c.text)) << thrown->message;
        EXPECT_NE(std::string::npos, thrown->message.find("file " + path + offsetOfSecond))
            << thrown->message;
        // The documents before the fault were handed on.
        EXPECT_EQ(std::vector<std::string>{"{ a: 1 }"}, caseTool.received);
    }
}

TEST_F(BSONToolTest, MissingFileThrowsTheFileSystemError) {
    // The size is asked for before the file is opened, so a missing file throws here and does not
    // reach the error-log line for a failed open.
    EXPECT_THROW(tool.processFile(writeDumpFile("") + ".missing"), std::filesystem::filesystem_error);
}

TEST_F(BSONToolTest, DebugLevelOneLogsTheFileSize) {
    const unittest::LogLevel debug(1);
    tool.processFile(writeDumpFile(bytesOf("{a: 1}")));
    EXPECT_EQ(1, info.count("\t file size: 12\n"));
}

TEST_F(BSONToolTest, QuietKeepsTheErrorLines) {
    // In processFile quiet affects just the progress meter. The four lines come from
    // reportInvalidObject, which runs only with objcheck on.
    toolGlobalParams.quiet = true;
    EXPECT_EQ(0, tool.processFile(writeDumpFile(unterminatedString())));
    EXPECT_EQ(4u, errors.lines().size());
}

}  // namespace
}  // namespace telvo
