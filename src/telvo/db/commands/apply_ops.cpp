// ApplyOpsCmd, the command "applyOps": applies a list of operations in the
// oplog entry format under the global write lock, after checking optional
// preconditions on documents, and writes the whole command to the oplog as
// one command entry so that secondaries replay it the same way. Sharding
// commits its metadata changes with it.
//
// Every operation's shape is checked before the first is applied; should an
// operation still throw midway, the entry written holds the operations
// applied before it, so that a primary keeps no change its secondaries
// never see.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/query.h"
#include "telvo/db/auth/action_set.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/write_listeners.h"
#include "telvo/db/commands/global_write_command.h"
#include "telvo/db/commands/dbhash.h"
#include "telvo/db/matcher/matcher.h"
#include "telvo/db/operation/replication_face.h"
#include "telvo/db/ops/dbdirectclient.h"

namespace telvo {
namespace {

// Why op cannot be applied, or empty: a string "ns"; an "op" of a known type
// ("i", "u", "d", "db", "c", "n"); an object "o" for an insert, update,
// delete or command; and for an update an object "o2", without which the
// update would select any document.
std::string shapeError(const BSONObj& op) {
    if (op.getField("ns").type() != String)
        return "op has no ns string";
    const BSONElement type = op.getField("op");
    const std::string code = type.type() == String ? type.str() : std::string();
    static const std::vector<std::string> knownTypes = {"i", "u", "d", "db", "c", "n"};
    if (std::find(knownTypes.begin(), knownTypes.end(), code) == knownTypes.end())
        return "op has no known op type";
    if (code != "n" && code != "db" && op.getField("o").type() != Object)
        return "op has no o object";
    if (code == "u" && op.getField("o2").type() != Object)
        return "update op has no o2 object";
    return std::string();
}

class ApplyOpsCmd final : public GlobalWriteCommand {
public:
    ApplyOpsCmd() : GlobalWriteCommand("applyOps") {}

    void help(std::ostream& help) const override {
        help << "internal (sharding)\n{ applyOps : [ ] , preCondition : [ { ns : ... , q : ... , res : ... } ] }";
    }
    void addRequiredPrivileges(const std::string&, const BSONObj&, std::vector<Privilege>* out) override {
        ActionSet all;
        all.addAllActions();
        out->push_back(Privilege(ResourcePattern::forAnyResource(), all));
    }

    bool run(const std::string& dbname, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool fromRepl) override {
        const BSONElement opsField = cmdObj.firstElement();
        if (opsField.type() != Array) {
            errmsg = "ops has to be an array";
            return false;
        }
        std::vector<BSONObj> ops;
        for (BSONObjIterator it(opsField.embeddedObject()); it.hasMore();) {
            const BSONElement e = it.next();
            if (e.type() != Object) {
                errmsg = std::string("op not an object: ") + e.fieldName();
                return false;
            }
            const std::string why = shapeError(e.embeddedObject());
            if (!why.empty()) {
                errmsg = why + ": " + e.fieldName();
                return false;
            }
            ops.push_back(e.embeddedObject());
        }

        if (!preconditionsHold(cmdObj, errmsg, result))
            return false;

        const BSONElement upsertField = cmdObj.getField("alwaysUpsert");
        const bool alwaysUpsert = upsertField.eoo() ? true : upsertField.trueValue();

        BSONArrayBuilder results;
        int failures = 0;
        size_t applied = 0;
        try {
            for (const BSONObj& op : ops) {
                const std::string ns = op.getField("ns").String();
                Client::Context ctx(ns);
                const bool failed = replicationFace().applyOperation(op, false, alwaysUpsert);
                results.append(!failed);
                failures += failed;
                noteWriteForDbHash("u", ns.c_str(), op);
                ++applied;
            }
        } catch (...) {
            if (!fromRepl && applied > 0)
                logApplied(dbname, cmdObj, ops, applied);
            throw;
        }

        result.append("applied", static_cast<int>(ops.size()));
        result.appendArray("results", results.arr());
        if (!fromRepl)
            logApplied(dbname, cmdObj, ops, ops.size());
        return failures == 0;
    }

private:
    // False with errmsg "pre-condition failed" (and what was found) when the
    // first document of a precondition's namespace matching its query does
    // not match its expected document.
    bool preconditionsHold(const BSONObj& cmdObj, std::string& errmsg, BSONObjBuilder& result) {
        const BSONElement field = cmdObj.getField("preCondition");
        if (field.type() != Array)
            return true;
        for (BSONObjIterator it(field.embeddedObject()); it.hasMore();) {
            const BSONObj precondition = it.next().Obj();
            const std::string ns = precondition.getField("ns").String();
            const BSONObj query = precondition.getField("q").Obj();
            const BSONObj expected = precondition.getField("res").Obj();
            const BSONObj found = client().findOne(ns, Query(query));
            const Matcher2 matcher(expected);
            if (!matcher.matches(found)) {
                result.append("got", found);
                result.append("whatFailed", precondition);
                errmsg = "pre-condition failed";
                return false;
            }
        }
        return true;
    }

    // One command entry: the command document without "preCondition", its
    // operations cut to the first count.
    static void logApplied(const std::string& dbname, const BSONObj& cmdObj, const std::vector<BSONObj>& ops,
                           size_t count) {
        BSONObjBuilder entry;
        bool first = true;
        for (BSONObjIterator it(cmdObj); it.hasMore();) {
            const BSONElement e = it.next();
            if (first && count < ops.size()) {
                BSONArrayBuilder appliedOps;
                for (size_t i = 0; i < count; ++i)
                    appliedOps.append(ops[i]);
                entry.appendArray(e.fieldNameSlice(), appliedOps.arr());
            } else if (e.fieldNameSlice() != "preCondition") {
                entry.append(e);
            }
            first = false;
        }
        logOp(WriteOpType::kCommand, (dbname + ".$cmd").c_str(), entry.obj());
    }

    // Made at the first precondition, under the global write lock, and kept.
    DBDirectClient& client() {
        if (!_client)
            _client = std::make_unique<DBDirectClient>(DirectPrivilege::kInternal);
        return *_client;
    }

    std::unique_ptr<DBDirectClient> _client;
} applyOpsCmd;

}  // namespace
}  // namespace telvo
