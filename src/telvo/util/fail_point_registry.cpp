#include "telvo/util/fail_point_registry.h"

#include <memory>
#include <string>
#include <vector>

namespace telvo {

namespace {

std::unique_ptr<FailPointRegistry> globalFailPointRegistry;

}  // namespace

Status FailPointRegistry::addFailPoint(const std::string& name, FailPoint* failPoint) {
    if (_frozen)
        return Status(ErrorCode::CannotMutateObject, "Registry is already frozen");
    if (!_failPoints.emplace(name, failPoint).second)
        return Status(ErrorCode::DuplicateKey, "Fail point already registered: " + name);
    return Status::OK();
}

FailPoint* FailPointRegistry::getFailPoint(const std::string& name) const {
    const auto it = _failPoints.find(name);
    return it == _failPoints.end() ? nullptr : it->second;
}

FailPointRegistry* getGlobalFailPointRegistry() {
    return globalFailPointRegistry.get();
}

const std::vector<std::string>& failPointRegistrationPrerequisites() {
    static const std::vector<std::string> prerequisites = TELVO_MAKE_STRING_VECTOR("FailPointRegistry");
    return prerequisites;
}

const std::vector<std::string>& failPointRegistrationDependents() {
    static const std::vector<std::string> dependents = TELVO_MAKE_STRING_VECTOR("AllFailPointsRegistered");
    return dependents;
}

TELVO_INITIALIZER_GENERAL(FailPointRegistry,
                          TELVO_DEFAULT_PREREQUISITES,
                          TELVO_NO_DEPENDENTS)
(InitializerContext*) {
    globalFailPointRegistry = std::make_unique<FailPointRegistry>();
    return Status::OK();
}

TELVO_INITIALIZER_GENERAL(AllFailPointsRegistered, TELVO_NO_PREREQUISITES, TELVO_NO_DEPENDENTS)
(InitializerContext*) {
    globalFailPointRegistry->freeze();
    return Status::OK();
}

// Consulted by nothing: a fail point that tests may switch freely.
TELVO_FAIL_POINT_DEFINE(dummy);

}  // namespace telvo
