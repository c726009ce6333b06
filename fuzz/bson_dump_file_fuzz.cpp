// Fuzz target: untrusted bytes as a dump file. The bytes are written to a
// file once per input and read by BSONTool::processFile twice: with objcheck
// and a filter (every document handed on is valid, so it is rendered and
// matched), and without objcheck or filter (the documents are counted only:
// unvalidated bytes are the caller's risk). A corrupt file is a database
// exception; nothing may crash, abort or read past what was read.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "telvo/bson/bson_validate.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/tools/bson_tool.h"
#include "telvo/tools/tool_options.h"

namespace {

using telvo::BSONObj;

class DumpReader : public telvo::BSONTool {
public:
    explicit DumpReader(bool checked) : _checked(checked) {}

    int doRun() override {
        return 0;
    }
    void printHelp(std::ostream&) override {}
    void gotObject(const BSONObj& obj) override {
        if (!_checked)
            return;
        // objcheck hands on valid documents only.
        if (!telvo::validateBSON(obj.bytes(), static_cast<std::uint64_t>(obj.objsize())).isOK())
            std::abort();
        (void)obj.toString();
    }

private:
    const bool _checked;
};

void readDump(DumpReader& reader, const std::string& path, bool objcheck) {
    telvo::bsonToolGlobalParams.objcheck = objcheck;
    telvo::bsonToolGlobalParams.hasFilter = objcheck;
    try {
        (void)reader.processFile(path);
    } catch (const telvo::DBException&) {
        // A corrupt file.
    }
}

DumpReader* checkedReader = nullptr;
DumpReader* uncheckedReader = nullptr;
telvo::fuzz::ScratchDir* scratch = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    telvo::fuzz::initLibrary();
    telvo::toolGlobalParams.quiet = true;
    scratch = new telvo::fuzz::ScratchDir("bson_dump_file");
    checkedReader = new DumpReader(true);
    telvo::bsonToolGlobalParams.filter = "{$or: [{a: {$gt: 1}}, {'b.c': /x/}, {_id: {$exists: true}}]}";
    telvo::bsonToolGlobalParams.hasFilter = true;
    checkedReader->run();
    uncheckedReader = new DumpReader(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = (scratch->path() / "input.bson").string();
    telvo::fuzz::writeWholeFile(path, std::string(reinterpret_cast<const char*>(data), size));
    readDump(*checkedReader, path, true);
    readDump(*uncheckedReader, path, false);
    return 0;
}
