// StubRunner: a Runner over no collection whose operations do nothing, for
// tests that script getNext alone. It never yields, is never invalidated,
// restores always and has no plan to explain. For tests only.
#pragma once

#include <string>
#include <utility>

#include "telvo/db/catalog/runner.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/foundation/status.h"

namespace telvo::unittest {

class StubRunner : public Runner {
public:
    explicit StubRunner(std::string ns) : _ns(std::move(ns)) {}

    void setYieldPolicy(YieldPolicy) override {}
    void invalidate(const DiskLoc&, InvalidationType) override {}
    void kill() override {}
    void saveState() override {}
    bool restoreState() override {
        return true;
    }
    const std::string& ns() override {
        return _ns;
    }
    Collection* collection() override {
        return nullptr;
    }
    Status getInfo(TypeExplain**, PlanInfo**) const override {
        return Status(ErrorCode::InternalError, "no plan");
    }

private:
    std::string _ns;
};

}  // namespace telvo::unittest
