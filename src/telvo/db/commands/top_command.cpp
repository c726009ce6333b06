// top: the per-namespace usage statistics of globalTop, all times in
// microseconds. Takes no database lock; reads the table under its mutex.
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/commands/lock_free_commands.h"
#include "telvo/db/stats/top.h"

namespace telvo {
namespace {

class TopCmd final : public ClusterActionCommand {
public:
    TopCmd() : ClusterActionCommand("top", ActionType::top, {.adminOnly = true, .webUI = true}) {}
    void help(std::ostream& help) const override {
        help << "usage by collection, in micros ";
    }
    bool run(const std::string&, BSONObj&, int, std::string&, BSONObjBuilder& result, bool) override {
        BSONObjBuilder totals(result.subobjStart("totals"));
        totals.append("note", "all times in microseconds");
        globalTop.append(totals);
        totals.done();
        return true;
    }
} topCmd;

}  // namespace
}  // namespace telvo
