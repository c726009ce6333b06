// FailPointRegistry: the process's fail points by name, through which the
// fail-point configuration command finds one to switch. It does not own the
// fail points, which are static objects.
//
// Fail points are added by start-up initializers, one per fail point, all
// after "FailPointRegistry" (which creates the registry) and before
// "AllFailPointsRegistered" (which freezes it): TELVO_FAIL_POINT_DEFINE
// writes both the object and its initializer. After the freeze the registry
// is only read, so lookups take no lock.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "telvo/foundation/global_initializer_registerer.h"
#include "telvo/foundation/status.h"
#include "telvo/util/fail_point.h"

namespace telvo {

class FailPointRegistry {
public:
    FailPointRegistry() = default;
    FailPointRegistry(const FailPointRegistry&) = delete;
    FailPointRegistry& operator=(const FailPointRegistry&) = delete;

    // CannotMutateObject "Registry is already frozen" after the freeze;
    // DuplicateKey "Fail point already registered: <name>" for a name
    // already present.
    Status addFailPoint(const std::string& name, FailPoint* failPoint);

    // Null for an unknown name.
    FailPoint* getFailPoint(const std::string& name) const;

    void freeze() {
        _frozen = true;
    }

private:
    bool _frozen = false;
    std::unordered_map<std::string, FailPoint*> _failPoints;
};

// The process-wide registry; null until the initializer "FailPointRegistry"
// has run.
FailPointRegistry* getGlobalFailPointRegistry();

// The edges of every fail point's initializer, one vector each, made on first
// use and shared: {"FailPointRegistry"} and {"AllFailPointsRegistered"}.
const std::vector<std::string>& failPointRegistrationPrerequisites();
const std::vector<std::string>& failPointRegistrationDependents();

}  // namespace telvo

// Defines the fail point NAME and registers it under its own name.
#define TELVO_FAIL_POINT_DEFINE(NAME)                                                      \
    ::telvo::FailPoint NAME;                                                               \
    TELVO_INITIALIZER_GENERAL(NAME, ::telvo::failPointRegistrationPrerequisites(),         \
                              ::telvo::failPointRegistrationDependents())                  \
    (::telvo::InitializerContext*) {                                                       \
        return ::telvo::getGlobalFailPointRegistry()->addFailPoint(#NAME, &NAME);          \
    }
