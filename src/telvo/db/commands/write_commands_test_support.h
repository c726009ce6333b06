// For the tests of the query and write commands: makes the commands their
// initializers register, once per process, when the test binary has not run
// the initializer graph; a command fixture with them and the update
// modifiers in place; and a reply with what varies from run to run taken out, so that
// replies can be compared whole. For tests only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/db/commands/command_test_fixture.h"
#include "telvo/db/commands/commands.h"
#include "telvo/db/commands/index_filter_commands.h"
#include "telvo/db/commands/plan_cache_commands.h"
#include "telvo/db/commands/write_commands.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/db/ops/modifier_table.h"

namespace telvo::unittest {

// The write commands. The instances stay reachable from here: where a later
// test of the process runs the start-up initializers, the commands' own
// registrations replace them under the same names.
inline void registerWriteCommandsOnce() {
    static const std::vector<Command*>* const registered = [] {
        auto* made = new std::vector<Command*>;
        if (!Command::findCommand("insert"))
            *made = {new CmdInsert(), new CmdUpdate(), new CmdDelete()};
        return made;
    }();
    (void)registered;
}

// The documents of ns in _id order, read through the in-process client.
inline std::vector<BSONObj> documentsInIdOrder(const std::string& ns) {
    DBDirectClient direct(DirectPrivilege::kSession);
    std::vector<BSONObj> docs;
    const std::unique_ptr<DBClientCursor> cursor = direct.query(ns, Query().sort(fromjson("{_id: 1}")));
    while (cursor && cursor->more())
        docs.push_back(cursor->next().getOwned());
    return docs;
}

// {insert: "system.indexes", documents: [indexDoc]}: the insert command's
// road to an index.
inline BSONObj indexInsertCommand(const BSONObj& indexDoc) {
    BSONObjBuilder cmd;
    cmd.append("insert", "system.indexes");
    BSONArrayBuilder documents(cmd.subarrayStart("documents"));
    documents.append(indexDoc);
    documents.done();
    return cmd.obj();
}

// The first entry of the reply's "writeErrors"; empty when it has none.
inline BSONObj firstWriteError(const BSONObj& reply) {
    return reply.getObjectField("writeErrors").getObjectField("0");
}

// The plan-cache and index-filter commands, kept as the write commands are.
inline void registerPlanCacheCommandsOnce() {
    static const std::vector<Command*>* const registered = [] {
        auto* made = new std::vector<Command*>;
        if (!Command::findCommand("planCacheClear")) {
            *made = {new PlanCacheListQueryShapes(), new PlanCacheClear(), new PlanCacheDrop(),
                     new PlanCacheListPlans(),       new ListFilters(),    new ClearFilters(),
                     new SetFilter()};
        }
        return made;
    }();
    (void)registered;
}

class WriteCommandTest : public CommandTest {
protected:
    static void SetUpTestSuite() {
        registerWriteCommandsOnce();
        registerPlanCacheCommandsOnce();
    }
    void SetUp() override {
        CommandTest::SetUp();
        ASSERT_TRUE(modifiertable::buildModifierTable(nullptr).isOK());
    }
};

// The reply without what differs from run to run: its "errmsg" fields (at
// the top and in each entry of "writeErrors" and "writeConcernError"), the
// "timems" and "time" of its "stats" and the "syncMillis" of its
// "lastErrorObject"; other fields keep their order.
inline BSONObj withoutVaryingFields(const BSONObj& reply) {
    BSONObjBuilder out;
    BSONObjIterator it(reply);
    while (it.hasMore()) {
        const BSONElement e = it.next();
        const std::string name = e.fieldName();
        if (name == "errmsg" || name == "timems" || name == "time" || name == "syncMillis")
            continue;
        if (name == "writeErrors" && e.type() == Array) {
            BSONArrayBuilder errors(out.subarrayStart(name));
            BSONObjIterator entries(e.embeddedObject());
            while (entries.hasMore())
                errors.append(withoutVaryingFields(entries.next().embeddedObject()));
            errors.done();
        } else if ((name == "writeConcernError" || name == "stats" || name == "lastErrorObject") && e.type() == Object) {
            out.append(name, withoutVaryingFields(e.embeddedObject()));
        } else {
            out.append(e);
        }
    }
    return out.obj();
}

}  // namespace telvo::unittest
