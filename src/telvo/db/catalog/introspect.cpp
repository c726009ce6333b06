#include "telvo/db/catalog/introspect.h"

#include <atomic>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/create_collection.h"
#include "telvo/util/options/server_options.h"
#include "telvo/logger/log.h"
#include "telvo/platform/clock.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

constexpr long long kMissingWarningIntervalSeconds = 10;
constexpr int kProfileCollectionBytes = 1024 * 1024;

// The last time the "does not exist" warning was written; seconds.
std::atomic<long long> lastMissingWarning{-1};

void warnMissingRateLimited(const std::string& ns) {
    const long long now = static_cast<long long>(platform::readWallClock().seconds);
    long long last = lastMissingWarning.load();
    if (last < 0)
        last = now - kMissingWarningIntervalSeconds;
    if (now > last + kMissingWarningIntervalSeconds) {
        log() << "profile: warning ns " << ns << " does not exist";
        last = now;
    }
    lastMissingWarning.store(last);
}

Collection* refuse(const std::string& text, std::string* errorText) {
    log() << text;
    if (errorText)
        *errorText = text;
    return nullptr;
}

}  // namespace

Collection* getOrCreateProfileCollection(Database* db, bool force, std::string* errorText) {
    fassert(16372, db);
    const std::string& profileName = db->profileName();
    if (Collection* collection = db->getCollection(profileName)) {
        if (collection->isCapped())
            return collection;
        return refuse(profileName + " exists but isn't capped", errorText);
    }

    if (!force && serverGlobalParams.defaultProfilingLevel == 0) {
        warnMissingRateLimited(profileName);
        return nullptr;
    }

    log() << "creating profile collection: " << profileName;
    BSONObjBuilder options;
    options.appendBool("capped", true);
    options.append("size", kProfileCollectionBytes);
    std::string errmsg;
    if (!createCollectionWithOptions(profileName, options.obj(), errmsg, false))
        return refuse("could not create ns " + profileName + ": " + errmsg, errorText);
    Collection* collection = db->getCollection(profileName);
    verify(collection);
    return collection;
}

}  // namespace telvo

namespace telvo {

void profile(const Client& client, int op, CurOp& curop) {
    (void)client;
    (void)op;
    (void)curop;
}

}  // namespace telvo
