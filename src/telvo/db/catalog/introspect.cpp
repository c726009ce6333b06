/*
 * Records an operation as a document in the profile collection of its database. profile() takes
 * the write lock and sets up the context that the rest relies on; profileDocument() then builds
 * the entry in the buffer it was handed, swaps it for a short replacement if needed, and fetches
 * or creates the collection last. Entry and replacement share that one buffer, so the second can
 * be built only when the first is no longer needed. Without a collection the entry is dropped and
 * the operation goes on. The time of the last missing-collection warning is the state kept between
 * calls.
 */
#include "telvo/db/catalog/introspect.h"

#include <atomic>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/create_collection.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/database_holder.h"
#include "telvo/db/namespace_string.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/foundation/time_support.h"
#include "telvo/util/options/server_options.h"
#include "telvo/logger/log.h"
#include "telvo/platform/clock.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

constexpr long long kMissingWarningIntervalSeconds = 10;
constexpr int kInitialProfileBufferSize = 1024;

// The last time the "does not exist" warning was written; seconds.
std::atomic<long long> lastMissingWarning{-1};

void warnMissingRateLimited(const std::string& ns) {
    const long long now = static_cast<long long>(platform::readWallClock().seconds);
    long long last = lastMissingWarning.load();
    if (last < 0)
        last = now - kMissingWarningIntervalSeconds;
    // The interval must be exceeded, not just reached: after a warning at second 100, a call at
    // 110 is silent and one at 111 logs.
    if (now > last + kMissingWarningIntervalSeconds) {
        log() << "profile: warning ns " << ns << " does not exist";
        last = now;
    }
    lastMissingWarning.store(last);
}

// Logs the reason and copies it to errorText when there is one. The null result lets a caller log,
// report and give up in a single return statement.
Collection* refuse(const std::string& text, std::string* errorText) {
    log() << text;
    if (errorText)
        *errorText = text;
    return nullptr;
}

// "ts", "client", "allUsers" and "user": what every stored entry ends or
// consists of.
void appendEntryInfo(const Client& client, BSONObjBuilder& b) {
    b.appendDate("ts", jsTime());
    b.append("client", client.operationRemoteAddress(false));
    appendUserInfo(client, b, catalogAuthorization().authenticatedUsers());
}

}  // namespace

void appendUserInfo(const Client& client, BSONObjBuilder& b, const std::vector<AuthenticatedUser>& users) {
    const Client::Context* context = client.getContext();
    // Kept in a local because db below is a view into this string and is still compared inside the
    // loop.
    const std::string ns = context ? context->ns() : "";
    const StringData db = nsToDatabaseSubstring(ns);

    // The first user is the fallback. The loop replaces it on a match and does not stop there, so
    // the last match wins: with a@test and b@prof, prof.c gives b@prof and other.x gives a@test.
    const AuthenticatedUser* chosen = users.empty() ? nullptr : &users.front();
    BSONArrayBuilder allUsers(b.subarrayStart("allUsers"));
    for (const AuthenticatedUser& user : users) {
        BSONObjBuilder entry(allUsers.subobjStart());
        entry.append("user", user.user);
        entry.append("db", user.db);
        // Nested builders write into b's buffer, so each has to be finished before its parent is
        // appended to again.
        entry.done();
        if (user.db == db)
            chosen = &user;
    }
    allUsers.done();
    b.append("user", chosen ? chosen->fullName() : std::string());
}

void profileDocument(const Client& client, CurOp& curop, BufBuilder& buffer) {
    Database* db = client.getContext()->db();

    bool whole = true;
    BSONObj document;
    {
        BSONObjBuilder b(buffer);
        // False when a query document was cut, which forces the replacement even if the cut entry
        // is well below the size limit.
        whole = curop.debug().append(curop, b, kMaxProfileDocumentSize);
        appendEntryInfo(client, b);
        document = b.done();
    }

    if (document.objsize() > kMaxProfileDocumentSize || !whole) {
        // document points into buffer, so its text has to be taken before the reset lets the
        // replacement overwrite those bytes.
        const std::string text = document.toString();
        warning() << "can't add full line to system.profile: " << text;
        buffer.reset();
        BSONObjBuilder b(buffer);
        appendEntryInfo(client, b);
        b.append("err", "profile line too large (max is 100KB)");
        // The printed text can be longer than the BSON it came from, so it is measured on its own
        // and left out from 102400 characters up.
        if (text.size() < static_cast<std::size_t>(kMaxProfileDocumentSize))
            b.append("abbreviated", text);
        document = b.done();
    }

    // Asked for without force, so an operation creates a missing collection only when the default
    // profiling level is not 0.
    if (Collection* collection = getOrCreateProfileCollection(db))
        collection->insertDocument(document, false);
}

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
        // errorText is left untouched on this path; a caller that needs a reason for each null
        // must pass force.
        return nullptr;
    }

    log() << "creating profile collection: " << profileName;
    BSONObjBuilder options;
    options.appendBool("capped", true);
    options.append("size", static_cast<int>(kProfileCollectionSize));
    std::string errmsg;
    if (!createCollectionWithOptions(profileName, options.obj(), errmsg, false))
        return refuse("could not create ns " + profileName + ": " + errmsg, errorText);
    // Creation reports success or failure but not the collection, hence the second lookup.
    Collection* collection = db->getCollection(profileName);
    verify(collection);
    return collection;
}

void profile(const Client& client, int op, CurOp& curop) {
    // Allocated before the lock, to keep the locked section short.
    BufBuilder buffer(kInitialProfileBufferSize);
    const std::string ns = curop.getNS();
    try {
        // Taken inside the try, so that an assertion over a malformed namespace also ends as a
        // warning.
        Lock::DBWrite lk(ns);
        // Checked under the lock, before a Context is built: a Context opens a database that is
        // not loaded, which would bring back one that has just been closed.
        if (globalDatabaseHolder().isLoaded(ns, storageGlobalParams.dbpath)) {
            Client::Context context(ns, storageGlobalParams.dbpath, false);
            profileDocument(client, curop, buffer);
        } else {
            log() << "note: not profiling because db went away - probably a close on: " << ns;
        }
    } catch (const AssertionException& e) {
        warning() << "Caught Assertion while trying to profile " << opNameOrCode(op) << " against " << ns << ": "
                  << e.toString();
    }
}

}  // namespace telvo
