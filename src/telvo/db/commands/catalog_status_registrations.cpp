// The command-framework registrations of what the catalog counts: the
// "indexCounters" section over the B-tree bucket counters, the "cursors"
// section, the cursor metrics and the cursorInfo command over the cursor
// statistics, the "text" command over the text search, and the "geoSearch"
// command over the haystack index.
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/clientcursor.h"
#include "telvo/db/commands/collection_read_command.h"
#include "telvo/db/commands/fts_command.h"
#include "telvo/db/commands/lock_free_commands.h"
#include "telvo/db/commands/server_status.h"
#include "telvo/db/index/haystack_search.h"
#include "telvo/db/structure/btree/index_counters.h"

namespace telvo {
namespace {

class IndexCountersSection final : public ServerStatusSection {
public:
    IndexCountersSection() : ServerStatusSection(IndexCounters::kSectionName) {}
    bool includeByDefault() const override {
        return true;
    }
    // Nothing to show before the counters' initializer has run.
    BSONObj generateSection(const BSONElement& configElement) const override {
        return globalIndexCounters ? globalIndexCounters->generateSection(configElement) : BSONObj();
    }
} indexCountersSection;

class CursorServerStats final : public ServerStatusSection {
public:
    CursorServerStats() : ServerStatusSection("cursors") {}
    bool includeByDefault() const override {
        return true;
    }
    BSONObj generateSection(const BSONElement&) const override {
        BSONObjBuilder b;
        ClientCursor::appendStats(b);
        return b.obj();
    }
} cursorServerStats;

ServerStatusMetricField<std::atomic<long long>> cursorOpenTotal("cursor.open.total", &cursorStatsOpen);
ServerStatusMetricField<std::atomic<long long>> cursorOpenPinned("cursor.open.pinned", &cursorStatsOpenPinned);
ServerStatusMetricField<std::atomic<long long>> cursorOpenNoTimeout("cursor.open.noTimeout",
                                                                    &cursorStatsOpenNoTimeout);
ServerStatusMetricField<std::atomic<long long>> cursorTimedOut("cursor.timedOut", &cursorStatsTimedOut);

class CmdCursorInfo final : public ClusterActionCommand {
public:
    CmdCursorInfo() : ClusterActionCommand("cursorInfo", ActionType::cursorInfo, {.webUI = true}) {}
    void help(std::ostream& help) const override {
        help << " example: { cursorInfo : 1 }, deprecated";
    }
    bool run(const std::string&, BSONObj&, int, std::string&, BSONObjBuilder& result, bool) override {
        ClientCursor::appendStats(result);
        return true;
    }
} cmdCursorInfo;

// The deprecated text command; its search is the text-search unit's.
class TextCommand final : public Command {
public:
    TextCommand() : Command("text", {.lock = LockType::kRead, .slaveOk = true, .slaveOverrideOk = true}) {}
    void addRequiredPrivileges(const std::string& dbname, const BSONObj& cmdObj,
                               std::vector<Privilege>* out) override {
        out->push_back(Privilege(parseResourcePattern(dbname, cmdObj), ActionType::find));
    }
    bool run(const std::string& dbname, BSONObj& cmdObj, int options, std::string& errmsg, BSONObjBuilder& result,
             bool fromRepl) override {
        return _search.run(dbname, cmdObj, options, errmsg, result, fromRepl);
    }

private:
    fts::FTSCommand _search;
} textCommand;

// The search itself is the haystack index's; it runs under the database's
// read lock with a context on the database.
class GeoHaystackSearchCmd final : public CollectionReadCommand {
public:
    GeoHaystackSearchCmd() : CollectionReadCommand("geoSearch", ActionType::find, {.slaveOverrideOk = true}) {}
    bool run(const std::string& dbname, BSONObj& cmdObj, int options, std::string& errmsg, BSONObjBuilder& result,
             bool fromRepl) override {
        return _search.run(dbname, cmdObj, options, errmsg, result, fromRepl);
    }

private:
    GeoHaystackSearchCommand _search;
} geoHaystackSearchCmd;

}  // namespace
}  // namespace telvo
