/*
 * Builds the one refusal that the default request checks share: Unauthorized, with the full
 * namespace in its reason.
 */
#include "telvo/db/catalog/catalog_authorization.h"

#include "telvo/db/namespace_string.h"
#include "telvo/foundation/error_codes.h"

namespace telvo {

Status CatalogAuthorization::refused(const NamespaceString& ns) {
    return Status(ErrorCode::Unauthorized, "not authorized on " + ns.ns().toString());
}

}  // namespace telvo
