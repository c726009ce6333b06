#include "telvo/db/storage/disk_loc.h"

#include <ostream>
#include <sstream>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

int DiskLoc::a() const {
    verify(!isNull());
    return _a;
}

void DiskLoc::inc(int amount) {
    verify(!isNull());
    ofs += amount;
}

std::string DiskLoc::toString() const {
    if (isNull())
        return "null";
    std::stringstream text;
    text << _a << ':' << std::hex << ofs;
    return text.str();
}

BSONObj DiskLoc::toBSONObj() const {
    BSONObjBuilder b;
    b.append("file", _a);
    b.append("offset", ofs);
    return b.obj();
}

std::ostream& operator<<(std::ostream& stream, const DiskLoc& loc) {
    return stream << loc.toString();
}

}  // namespace telvo
