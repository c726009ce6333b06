#include "telvo/db/namespace_string.h"

#include "telvo/foundation/assert_util.h"

namespace telvo {

StringData nsToDatabaseSubstring(StringData ns) {
    const StringData::size_type dot = ns.find('.');
    if (dot == StringData::npos) {
        massert(10078, "nsToDatabase: db too long", ns.size() <= kMaxDatabaseNameSize);
        return ns;
    }
    massert(10088, "nsToDatabase: db too long", dot <= kMaxDatabaseNameSize);
    return ns.substr(0, dot);
}

}  // namespace telvo
