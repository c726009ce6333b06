#include "telvo/util/trace.h"

#include <unordered_map>

#include "telvo/util/concurrency/simple_rw_lock.h"

namespace telvo {
namespace {

struct TraceRegistry {
    SimpleRWLock lock{"Trace"};
    std::unordered_map<std::string, unsigned> levels;
};

TraceRegistry traceRegistry;

}  // namespace

void Trace::setLevel(const std::string& name, unsigned level) {
    SimpleRWLock::ExclusiveGuard guard(traceRegistry.lock);
    if (level == 0)
        traceRegistry.levels.erase(name);
    else
        traceRegistry.levels[name] = level;
}

unsigned Trace::getLevel(const std::string& name) {
    SimpleRWLock::SharedGuard guard(traceRegistry.lock);
    const auto found = traceRegistry.levels.find(name);
    return found == traceRegistry.levels.end() ? 0 : found->second;
}

}  // namespace telvo
