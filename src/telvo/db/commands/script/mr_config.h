// mr::Config: the parsed form of one map-reduce command document. It is
// built, with every validation of the document, before the run touches any
// collection, and read by the rest of the run; it owns the run's three
// script function objects and is never copied.
//
// Runs with collection output work through two scratch collections whose
// names take a job number from a process-wide atomic counter, so that
// concurrent runs never share them.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/commands/script/mr_functions.h"

namespace telvo::mr {

class Config {
public:
    enum OutputType { REPLACE = 0, MERGE = 1, REDUCE = 2, INMEMORY = 3 };

    struct OutputOptions {
        std::string outDB;
        std::string collectionName;
        // (outDB, else the command's database) "." collectionName; empty
        // for inline output.
        std::string finalNamespace;
        bool outNonAtomic = false;
        OutputType outType = REPLACE;
    };

    // Throws the user error of the first invalid field.
    Config(const std::string& dbname, const BSONObj& cmdObj);
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    std::string dbname;
    std::string ns;
    bool verbose = false;
    bool jsMode = false;
    int splitInfo = 0;
    BSONObj filter;
    BSONObj sort;
    long long limit = 0;
    std::unique_ptr<Mapper> mapper;
    std::unique_ptr<Reducer> reducer;
    std::unique_ptr<Finalizer> finalizer;
    BSONObj mapParams;
    BSONObj scopeSetup;
    std::string incLong;
    std::string tempNamespace;
    OutputOptions outputOptions;
    int jsMaxKeys = 500000;
    float reduceTriggerRatio = 10.0f;
    int maxInMemSize = 500 * 1024;
    bool shardedFirstPass = false;

    // The job number the next run with collection output takes.
    static std::atomic<unsigned> jobNumber;

private:
    // Keeps the command document the parsed views point into.
    const BSONObj _cmdObj;
};

// The "out" field of a map-reduce command document.
Config::OutputOptions parseOutputOptions(const std::string& dbname, const BSONObj& cmdObj);

}  // namespace telvo::mr
