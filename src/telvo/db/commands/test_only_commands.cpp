// The test-only commands configureFailPoint and _hashBSONElement. They exist
// only in a process started with enableTestCommands set: the start-up
// initializers RegisterFaultInjectCmd and RegisterHashEltCmd build them
// then, so the set of commands is fixed once start-up ends. Even in test
// mode they are no open door: with authorization on, each asks for its
// action on the cluster resource.
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/commands/lock_free_commands.h"
#include "telvo/db/index/hasher.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/global_initializer_registerer.h"
#include "telvo/util/fail_point.h"
#include "telvo/util/fail_point_registry.h"

namespace telvo {
namespace {

// The test-only commands change or probe the server's behaviour, so even in
// test mode they require the cluster action that changes server settings.
class FaultInjectCmd final : public ClusterActionCommand {
public:
    FaultInjectCmd() : ClusterActionCommand("configureFailPoint", ActionType::setParameter, {.adminOnly = true}) {}
    void help(std::ostream& help) const override {
        help << "modifies the settings of a fail point";
    }
    bool run(const std::string&, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override {
        const BSONElement first = cmdObj.firstElement();
        const std::string failPointName = first.type() == String ? first.str() : std::string();
        // Before the registry's initializer has run there is no fail point.
        FailPointRegistry* const registry = getGlobalFailPointRegistry();
        FailPoint* const failPoint = registry ? registry->getFailPoint(failPointName) : nullptr;
        if (!failPoint) {
            errmsg = failPointName + " not found";
            return false;
        }
        const BSONElement modeElement = cmdObj.getField("mode");
        if (modeElement.eoo()) {
            result.appendElements(failPoint->toBSON());
            return true;
        }

        FailPoint::Mode mode = FailPoint::alwaysOn;
        int count = 0;
        if (modeElement.type() == String) {
            const std::string modeText = modeElement.str();
            if (modeText == "off") {
                mode = FailPoint::off;
            } else if (modeText == "alwaysOn") {
                mode = FailPoint::alwaysOn;
            } else {
                errmsg = "unknown mode: " + modeText;
                return false;
            }
        } else if (modeElement.type() == Object) {
            const BSONObj modeObj = modeElement.embeddedObject();
            if (modeObj.hasFieldNamed("times")) {
                mode = FailPoint::times;
                count = modeObj.getField("times").numberInt();
                if (count < 0) {
                    errmsg = "times should be positive";
                    return false;
                }
            } else if (modeObj.hasFieldNamed("period")) {
                errmsg = "random is not yet supported";
                return false;
            } else {
                errmsg = "invalid mode object";
                return false;
            }
        } else {
            errmsg = "invalid mode format";
            return false;
        }

        BSONObj data;
        const BSONElement dataElement = cmdObj.getField("data");
        if (!dataElement.eoo()) {
            if (dataElement.type() != Object)
                uassertFailed(10065, "invalid parameter: expected an object (data)");
            data = dataElement.embeddedObject().getOwned();
        }
        failPoint->setMode(mode, count, data);
        return true;
    }
};

class CmdHashElt final : public ClusterActionCommand {
public:
    CmdHashElt() : ClusterActionCommand("_hashBSONElement", ActionType::setParameter) {}
    void help(std::ostream& help) const override {
        help << "returns the hash of the first BSONElement val in a BSONObj";
    }
    bool run(const std::string&, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override {
        const BSONElement key = cmdObj.firstElement();
        result.appendAs(key, "key");
        int seed = 0;
        const BSONElement seedElement = cmdObj.getField("seed");
        if (!seedElement.eoo()) {
            if (!seedElement.isNumber()) {
                errmsg += "seed must be a number";
                return false;
            }
            seed = seedElement.numberInt();
        }
        result.append("seed", seed);
        result.append("out", static_cast<long long>(BSONElementHasher::hash64(key, seed)));
        return true;
    }
};

}  // namespace

TELVO_INITIALIZER(RegisterFaultInjectCmd)(InitializerContext*) {
    if (enableTestCommands)
        new FaultInjectCmd();
    return Status::OK();
}

TELVO_INITIALIZER(RegisterHashEltCmd)(InitializerContext*) {
    if (enableTestCommands)
        new CmdHashElt();
    return Status::OK();
}

}  // namespace telvo
