// The dotted-path lookups of BSONObj that stop at arrays and that reshape a
// document after a pattern; their declarations are in bsonobj.h. They sit
// beside getFieldByDottedPath in this layer because extractFields uses it.
#include <cstring>

#include "telvo/db/jsobj.h"

namespace telvo {

BSONElement BSONObj::getFieldDottedUntilArray(const char*& path) const {
    // A loop rather than recursion: the path and the nesting come from the
    // documents being indexed.
    BSONObj document = *this;
    while (true) {
        const char* dot = std::strchr(path, '.');
        BSONElement found;
        if (dot) {
            found = document.getField(StringData(path, static_cast<StringData::size_type>(dot - path)));
            path = dot + 1;
        } else {
            found = document.getField(StringData(path));
            path += std::strlen(path);
        }
        if (found.eoo())
            return BSONElement();
        if (found.type() == Array || *path == '\0')
            return found;
        if (found.type() != Object)
            return BSONElement();
        document = found.embeddedObject();
    }
}

BSONObj BSONObj::extractFields(const BSONObj& pattern, bool fillWithNull) const {
    static constexpr int kInitialBufferSize = 32;
    BSONObjBuilder b(kInitialBufferSize);
    BSONObjIterator i(pattern);
    while (i.hasMore()) {
        const BSONElement patternField = i.next();
        const BSONElement value = getFieldByDottedPath(patternField.fieldNameSlice());
        if (!value.eoo())
            b.appendAs(value, patternField.fieldNameSlice());
        else if (fillWithNull)
            b.appendNull(patternField.fieldNameSlice());
    }
    return b.obj();
}

}  // namespace telvo
