#include "telvo/scripting/engine.h"

#include "telvo/db/structure/catalog/stored_functions_notifier.h"

namespace telvo {

// Starts at 1, so that a new scope (loaded version 0) loads at first use.
std::atomic<long long> Scope::_lastVersion{1};

void Scope::storedFunctionsChanged() {
    _lastVersion.fetch_add(1);
}

long long Scope::lastVersion() {
    return _lastVersion.load();
}

namespace {

const bool registered = [] {
    setStoredFunctionsChangedHandler(&Scope::storedFunctionsChanged);
    return true;
}();

}  // namespace
}  // namespace telvo
