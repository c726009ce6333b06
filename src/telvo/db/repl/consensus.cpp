#include "telvo/db/repl/rs.h"

namespace telvo {

void ReplSetImpl::addElectable(unsigned id) {
    lock lk(this);
    electableSet.insert(id);
}

void ReplSetImpl::removeElectable(unsigned id) {
    lock lk(this);
    electableSet.erase(id);
}

bool ReplSetImpl::isElectable(unsigned id) {
    lock lk(this);
    return electableSet.count(id) != 0;
}

bool ReplSetImpl::selfElectable() {
    return isElectable(selfIdValue());
}

}  // namespace telvo
