// Commands that help the authors of client drivers check their encoders. A
// driver helper takes no lock and runs on any member; driverOIDTest echoes
// an object id with its text form.
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/oid.h"
#include "telvo/db/commands/commands.h"

namespace telvo {
namespace {

class BasicDriverHelper : public Command {
public:
    explicit BasicDriverHelper(StringData name)
        : Command(name, {.lock = LockType::kNone, .slaveOk = true, .slaveOverrideOk = true}) {}
};

class ObjectIdTest final : public BasicDriverHelper {
public:
    ObjectIdTest() : BasicDriverHelper("driverOIDTest") {}
    void addRequiredPrivileges(const std::string&, const BSONObj&, std::vector<Privilege>*) override {}
    bool run(const std::string&, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override {
        if (cmdObj.firstElement().type() != ObjectId) {
            errmsg = "not oid";
            return false;
        }
        const OID oid = cmdObj.firstElement().oid();
        result.appendOID("oid", &oid);
        result.append("str", oid.toString());
        return true;
    }
};

ObjectIdTest driverObjectIdTest;

}  // namespace
}  // namespace telvo
