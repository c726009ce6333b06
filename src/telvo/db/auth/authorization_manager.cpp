#include "telvo/db/auth/authorization_manager.h"

namespace telvo {

int AuthorizationManager::getAuthorizationVersion() {
    return _cachedSchemaVersion.load();
}

}  // namespace telvo
