#include "telvo/db/repl/manager.h"

#include "telvo/db/repl/rs.h"

namespace telvo {

Manager::Manager(ReplSetImpl* rs) : task::Server("rsMgr"), _rs(rs) {}

Manager::~Manager() {
    _rs->mgr.store(nullptr);
}

void Manager::checkNewState() {}

void Manager::msgReceivedNewConfig(BSONObj) {}

}  // namespace telvo
