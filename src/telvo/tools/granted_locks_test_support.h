// CatalogWithGrantedLocks: the catalog of this process whose distributed
// locks every try takes, for end-to-end tests in which no other process
// holds the locks a sharding operation takes (the lock named after a
// collection being sharded or dropped). For tests only.
#pragma once

#include <memory>
#include <string>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/s/catalog/catalog_of_this_process.h"

namespace telvo::sharding_test {

class GrantedLock : public DistributedLockFace {
public:
    bool lock_try(const std::string& why, bool, BSONObj* other, double) override {
        *other = BSONObjBuilder().append("_id", "lock").append("why", why).obj();
        return true;
    }
    void unlock(const BSONObj&) override {}
};

class CatalogWithGrantedLocks : public CatalogOfThisProcess {
public:
    std::unique_ptr<DistributedLockFace> makeDistributedLock(const ConnectionString&, const std::string&,
                                                             unsigned long long, bool) override {
        return std::make_unique<GrantedLock>();
    }
};

}  // namespace telvo::sharding_test
