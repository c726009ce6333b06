#include "telvo/s/catalog/distlock_identity.h"

#include <atomic>
#include <limits>
#include <memory>

#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/mutex.h"
#include "telvo/foundation/random.h"
#include "telvo/foundation/thread_name.h"
#include "telvo/foundation/time_support.h"
#include "telvo/util/net/sockaddr.h"
#include "telvo/util/options/server_options.h"

namespace telvo {

namespace {

// Guards the one-time build of the process identity. Published only once
// complete; readers that find it set use it without the mutex. The string
// lives until the process ends.
mutex processIdentityMutex("processIdentityMutex");
std::atomic<const std::string*> _cachedProcessString{nullptr};

// The identities' random numbers. The runtime library's generator, which
// nothing seeds, gives every process the same sequence, so two processes
// started in one second on one host would share an identity and each take
// the other's locks as its own: the numbers come from the secure source.
mutex identityRandomMutex("identityRandomMutex");

std::int64_t drawIdentityNumber() {
    mutex::Guard guard(identityRandomMutex);
    static SecureRandom* const source = SecureRandom::create().release();
    return source->nextInt64() & std::numeric_limits<std::int64_t>::max();
}

void initProcessIdentity() {
    mutex::Guard guard(processIdentityMutex);
    if (_cachedProcessString.load(std::memory_order_acquire))
        return;
    const std::string host = getHostName();
    const long long seconds = static_cast<long long>(curTimeSeconds());
    const auto* identity =
        new std::string(composeProcessIdentity(host, serverGlobalParams.port, seconds, drawIdentityNumber()));
    _cachedProcessString.store(identity, std::memory_order_release);
}

}  // namespace

std::string composeProcessIdentity(const std::string& host, int port, long long seconds, std::int64_t unique) {
    return host + ":" + std::to_string(port) + ":" + std::to_string(seconds) + ":" + std::to_string(unique);
}

std::string composeThreadLockIdentity(const std::string& processIdentity, const std::string& threadName,
                                      std::int64_t draw) {
    return processIdentity + ":" + threadName + ":" + std::to_string(draw);
}

std::string getProcessIdentity() {
    if (!_cachedProcessString.load(std::memory_order_acquire))
        initProcessIdentity();
    verify(_cachedProcessString.load(std::memory_order_acquire));
    return *_cachedProcessString.load(std::memory_order_acquire);
}

std::string getThreadLockIdentity() {
    thread_local std::string threadLockIdentity;
    if (threadLockIdentity.empty()) {
        const std::int64_t draw = drawIdentityNumber();
        threadLockIdentity = composeThreadLockIdentity(getProcessIdentity(), getThreadName(), draw);
    }
    return threadLockIdentity;
}

}  // namespace telvo
