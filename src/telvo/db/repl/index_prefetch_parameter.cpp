// The server parameter "replIndexPrefetch": how much of the indexes a
// replica-set secondary prefetches before it applies an oplog entry ("none",
// "_id_only" or "all"), held by the replica-set object and changeable at
// start-up and at run time once that object exists.
#include <string>

#include "telvo/bson/bsonelement.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/repl/replset/rs_view.h"
#include "telvo/logger/log.h"
#include "telvo/util/options/server_parameters.h"

namespace telvo {
namespace {

constexpr const char* kIndexPrefetchNames[] = {"none", "_id_only", "all"};

class ReplIndexPrefetch final : public ServerParameter {
public:
    ReplIndexPrefetch() : ServerParameter(ServerParameterSet::getGlobal(), "replIndexPrefetch") {}

    void append(BSONObjBuilder& b, const std::string& name) override {
        ReplSetView* const replSet = registeredReplSetView();
        if (!replSet) {
            b.append(name, "uninitialized");
            return;
        }
        const int config = replSet->indexPrefetchConfig();
        b.append(name, config >= 0 && config <= 2 ? kIndexPrefetchNames[config] : "invalid");
    }

    Status set(const BSONElement& newValueElement) override {
        if (!registeredReplSetView())
            return Status(ErrorCode::BadValue, "replication is not enabled");
        return setFromString(newValueElement.str());
    }

    Status setFromString(const std::string& prefetch) override {
        ReplSetView* const replSet = registeredReplSetView();
        if (!replSet)
            return Status(ErrorCode::BadValue, "replication is not enabled");
        log() << "changing replication index prefetch behavior to " << prefetch;
        for (int config = 0; config <= 2; ++config) {
            if (prefetch == kIndexPrefetchNames[config]) {
                replSet->setIndexPrefetchConfig(config);
                return Status::OK();
            }
        }
        return Status(ErrorCode::BadValue, "unrecognized indexPrefetch setting: " + prefetch);
    }
} replIndexPrefetch;

}  // namespace
}  // namespace telvo
