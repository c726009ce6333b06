// BSONTool: the base of the tools that read dump files, files that hold BSON
// documents one after another with nothing between or around them, each
// starting with its own total length as a signed 32-bit little-endian
// integer. It adds to Tool an optional filter query (the filter option) and
// processFile, which reads one such file, validates every document when
// objcheck is set, applies the filter and hands each remaining document to
// the subclass.
//
// The filter matcher is made once by run() before doRun() and lives as long
// as the tool. A tool runs on the main thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "telvo/tools/tool.h"

namespace telvo {

class BSONObj;
class Matcher2;

class BSONTool : public Tool {
public:
    // The size of the read buffer (16 MiB + 1 MiB): a length prefix must be
    // below it.
    static constexpr std::int64_t kReadBufferSize = 0x1100000;
    // The smallest document: its length word and the terminating byte.
    static constexpr std::int32_t kMinDocumentSize = 5;

    BSONTool();
    ~BSONTool() override;

    // With hasFilter, parses the filter as extended JSON and makes the
    // matcher (a bad query throws the matcher's "bad query: " failure);
    // then returns doRun().
    int run() override;

    // The subclass's work; returns the exit code.
    virtual int doRun() = 0;

    // Receives each document of a file that passes validation (with
    // objcheck) and the filter. The document points into the read buffer and
    // is valid only during the call.
    virtual void gotObject(const BSONObj& obj) = 0;

    // Reads the dump file and returns the number of documents handed to
    // gotObject. An empty file is skipped with a line on the informational
    // log, a file that cannot be opened is reported on the error log; both
    // return 0. A file size that cannot be read throws the file-system
    // library's error. A corrupt file (a length prefix below 5 or not below
    // kReadBufferSize, a document above the largest document size, a file
    // that ends inside a length prefix or a document) throws a user
    // assertion whose text names the file and the offset of the document.
    // With objcheck, a document that fails validation is reported on the
    // error log with its text, skipped and counted: the summary on the
    // informational log is "<n> objects found", then "<k> invalid objects
    // skipped" when k > 0, then with a filter "<m> objects processed".
    long long processFile(const std::filesystem::path& root);

protected:
    // Null unless a filter was given.
    std::unique_ptr<Matcher2> _filterMatcher;
};

}  // namespace telvo
