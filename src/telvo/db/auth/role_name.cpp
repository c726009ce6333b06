#include "telvo/db/auth/role_name.h"

#include <cstring>
#include <ostream>

namespace telvo {

namespace auth_names {

SplitName::SplitName(StringData name, StringData db) : _splitPoint(name.size()) {
    _fullName.resize(name.size() + db.size() + 1);
    if (!name.empty())
        std::memcpy(&_fullName[0], name.rawData(), name.size());
    _fullName[name.size()] = '@';
    if (!db.empty())
        std::memcpy(&_fullName[name.size() + 1], db.rawData(), db.size());
}

// The empty name has no "@" to skip: its database part is the empty slice
// rather than an out-of-range read past its end.
StringData SplitName::dbPart() const {
    if (_fullName.empty())
        return StringData();
    return StringData(_fullName).substr(_splitPoint + 1);
}

}  // namespace auth_names

bool RoleName::operator<(const RoleName& other) const {
    const int byDb = getDB().compare(other.getDB());
    if (byDb != 0)
        return byDb < 0;
    return getRole().compare(other.getRole()) < 0;
}

std::ostream& operator<<(std::ostream& stream, const RoleName& name) {
    return stream << name.getFullName();
}

std::ostream& operator<<(std::ostream& stream, const UserName& name) {
    return stream << name.getFullName();
}

}  // namespace telvo
