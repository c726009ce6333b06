/*
 * Joins database and collection into one namespace, checking each part first and looking for a NUL
 * once, in the joined string.
 */
#include "telvo/db/commands/command_namespace.h"

#include "telvo/foundation/assert_util.h"

namespace telvo {

std::string commandNamespace(const std::string& dbname, const std::string& collection) {
    uassert(17235, "'.' is an invalid character in a database name", dbname.find('.') == std::string::npos);
    // An empty collection is accepted: "db" then gives "db.".
    uassert(17246, "Collection names cannot start with '.'", collection.empty() || collection[0] != '.');
    const std::string ns = dbname + '.' + collection;
    uassert(17295, "namespaces cannot have embedded null characters", ns.find('\0') == std::string::npos);
    return ns;
}

}  // namespace telvo
