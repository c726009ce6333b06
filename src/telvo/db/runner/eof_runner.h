// EOFRunner: the runner of a query on a collection that does not exist. It
// returns nothing, has no collection, and cannot continue after a yield.
// Owns its canonical query (which may be null).
#pragma once

#include <memory>
#include <string>

#include "telvo/db/catalog/runner.h"

namespace telvo {

class CanonicalQuery;

class EOFRunner final : public Runner {
public:
    EOFRunner(CanonicalQuery* cq, const std::string& ns);
    ~EOFRunner() override;

    void setYieldPolicy(YieldPolicy policy) override;
    RunnerState getNext(BSONObj* objOut, DiskLoc* dlOut) override;
    bool isEOF() override;
    void invalidate(const DiskLoc& dl, InvalidationType type) override;
    void kill() override;
    void saveState() override;
    bool restoreState() override;
    const std::string& ns() override;
    Collection* collection() override;
    // An explain of an empty collection scan; the plan summary "EOF".
    Status getInfo(TypeExplain** explainOut, PlanInfo** planInfoOut) const override;

private:
    std::unique_ptr<CanonicalQuery> _cq;
    const std::string _ns;
};

}  // namespace telvo
