#include "telvo/db/auth/authorization_manager_global.h"

#include <cstring>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/auth/authorization_manager.h"
#include "telvo/db/catalog/write_listeners.h"
#include "telvo/util/options/server_parameters.h"
#include "telvo/foundation/global_initializer_registerer.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

AuthorizationManager* globalAuthManager = nullptr;

// Copied into the manager's compatibility flag by the initializer below;
// settable at start-up only.
bool supportCompatibilityFormPrivilegeDocuments = true;
ExportedServerParameter<bool> supportCompatibilityFormPrivilegeDocumentsParameter(
    ServerParameterSet::getGlobal(), "supportCompatibilityFormPrivilegeDocuments",
    &supportCompatibilityFormPrivilegeDocuments, true, false);

// The schema version of the stored authorization data, computed on every
// read and never set.
class AuthzVersionParameter : public ServerParameter {
public:
    AuthzVersionParameter(ServerParameterSet* sps, const std::string& name)
        : ServerParameter(sps, name, false, false) {}

    void append(BSONObjBuilder& b, const std::string& name) override {
        b.append(name, getGlobalAuthorizationManager()->getAuthorizationVersion());
    }

    Status set(const BSONElement&) override {
        return unsettable();
    }

    Status setFromString(const std::string&) override {
        return unsettable();
    }

private:
    static Status unsettable() {
        return Status(ErrorCode::InternalError, "set called on unsettable server parameter");
    }
};

// Every write reaches the installed manager, which keeps its role graph and
// user cache in step with the stored users and roles.
class UserCacheWriteListener final : public WriteListener {
public:
    bool readsWrite(WriteOpType op, const char* ns) const override {
        const AuthorizationManager* const manager = getGlobalAuthorizationManagerIfInstalled();
        return manager && manager->readsWrite(writeOpName(op), ns);
    }
    // Whichever manager is installed, an insert, update or delete changes
    // its state only in "admin" (the stored users, roles and version, which
    // its external state follows too) or in a "system.users" of any
    // database (version-1 users).
    bool readsDocumentWritesTo(const char* ns) const override {
        if (std::strncmp(ns, "admin.", 6) == 0)
            return true;
        const char* const dot = std::strchr(ns, '.');
        return dot && std::strcmp(dot + 1, "system.users") == 0;
    }
    void onWrite(const WriteEvent& write) override {
        if (AuthorizationManager* const manager = getGlobalAuthorizationManagerIfInstalled()) {
            bool b = write.b.value_or(false);
            manager->logOp(writeOpName(write.op), write.ns, write.obj, write.o2, write.b ? &b : nullptr);
        }
    }
};

const bool userCacheWriteListenerRegistered = [] {
    addObservingWriteListener(new UserCacheWriteListener);
    return true;
}();

}  // namespace

void setGlobalAuthorizationManager(AuthorizationManager* authManager) {
    fassert(16841, globalAuthManager == nullptr);
    globalAuthManager = authManager;
}

AuthorizationManager* getGlobalAuthorizationManager() {
    fassert(16842, globalAuthManager != nullptr);
    return globalAuthManager;
}

AuthorizationManager* getGlobalAuthorizationManagerIfInstalled() {
    return globalAuthManager;
}

void clearGlobalAuthorizationManager() {
    fassert(16843, globalAuthManager != nullptr);
    globalAuthManager = nullptr;
}

TELVO_INITIALIZER(AuthSetPrivilegeDocumentCompatibilitySupport)(InitializerContext*) {
    AuthorizationManager::setCompatibilityDocumentSupport(supportCompatibilityFormPrivilegeDocuments);
    return Status::OK();
}

// The parameter must exist before "setParameter" values are parsed and
// stored; it lives until the process ends.
TELVO_INITIALIZER_GENERAL(AuthzSchemaParameter,
                          TELVO_NO_PREREQUISITES,
                          TELVO_MAKE_STRING_VECTOR("BeginStartupOptionParsing"))
(InitializerContext*) {
    new AuthzVersionParameter(ServerParameterSet::getGlobal(), "authSchemaVersion");
    return Status::OK();
}

}  // namespace telvo
