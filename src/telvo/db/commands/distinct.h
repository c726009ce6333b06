// distinct: the distinct values a dotted field path takes in the documents
// of a collection that match an optional query, in the order first met, with
// counters of the work done. The documents come from the runner made for
// distinct queries, which may scan an index instead of the documents.
//
// Runs under the database read lock the dispatcher takes (lock type -1); the
// runner yields it from time to time. The one command object is only read,
// so any number of threads may run it.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "telvo/bson/bson_comparison.h"
#include "telvo/bson/util/builder.h"
#include "telvo/db/commands/commands.h"
#include "telvo/foundation/ordered_set_insert.h"
#include "telvo/foundation/status.h"

namespace telvo {

class BSONArrayBuilder;
class Runner;

// The most bytes the values of one distinct reply take, with their array.
constexpr int kDistinctValuesBufferBytes = 16 * 1024 * 1024 - 4096;

// The values a distinct has answered, in the canonical order; values read
// through an index arrive in order and cost no allocation each.
using DistinctValueSet = ScanOrderSet<BSONElement, BSONElementCmpWithoutField>;

class DistinctCommand : public Command {
public:
    DistinctCommand();

    bool run(const std::string& dbname, BSONObj& cmdObj, int options, std::string& errmsg, BSONObjBuilder& result,
             bool fromRepl) override;
    void help(std::ostream& help) const override;
    void addRequiredPrivileges(const std::string& dbname, const BSONObj& cmdObj,
                               std::vector<Privilege>* out) override;
};

// Appends to values, held in valuesBuffer from its offset valuesStart (the
// array must not grow past kDistinctValuesBufferBytes), each value key
// reaches in the runner's results that seen holds no equal of (nor any
// value appended before), and adds it to seen; but while seen starts empty
// and the runner givesEachValueOnce, the values it gives whole are added to
// seen only once a result's array is taken apart, and otherwise not at all.
// The results are read by Runner::forEachFieldValue, so that a value the
// runner reads from an index key costs no document. OK at the runner's end;
// an error status when it stops any other way (killed, or failed, during a
// yield). User error 17217 when the values outgrow the cap.
Status gatherDistinctValues(Runner* runner, const std::string& key, BufBuilder& valuesBuffer, int valuesStart,
                            BSONArrayBuilder& values, DistinctValueSet* seen);

}  // namespace telvo
