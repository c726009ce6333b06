// The process's installed AuthorizationManager, and the read-only server
// parameter "authSchemaVersion" that reports its schema version. The
// parameter is created by the start-up initializer "AuthzSchemaParameter",
// before any option is parsed; the manager must be installed before the
// parameter is shown.
//
// Installing and clearing happen on the start-up thread, before other
// threads read the manager.
#pragma once

namespace telvo {

class AuthorizationManager;

// Fatal assertion 16841 when a manager is installed already.
void setGlobalAuthorizationManager(AuthorizationManager* authManager);

// Fatal assertion 16842 when none is installed.
AuthorizationManager* getGlobalAuthorizationManager();

// The installed manager, or null: for the write listener that reports every
// write to it, which runs in processes that install none.
AuthorizationManager* getGlobalAuthorizationManagerIfInstalled();

// Fatal assertion 16843 when none is installed.
void clearGlobalAuthorizationManager();

}  // namespace telvo
