#include "telvo/db/jsobj.h"

namespace telvo {

const BSONObj& nullKeyDocument() {
    static const BSONObj document = [] {
        BSONObjBuilder b;
        b.appendNull("");
        return b.obj();
    }();
    return document;
}

namespace {

// Size 7 (little-endian), the type byte, the empty name's NUL, the end.
constexpr char kMinKeyImage[] = {7, 0, 0, 0, static_cast<char>(MinKey), 0, 0};
constexpr char kMaxKeyImage[] = {7, 0, 0, 0, static_cast<char>(MaxKey), 0, 0};

}  // namespace

const BSONObj& minKeyDocument() {
    static const BSONObj document(kMinKeyImage);
    return document;
}

const BSONObj& maxKeyDocument() {
    static const BSONObj document(kMaxKeyImage);
    return document;
}

BSONElement BSONObj::getFieldByDottedPath(StringData path) const {
    // A loop rather than recursion: the path and the nesting both come from
    // outside, and a long path must not exhaust the call stack.
    BSONObj document = *this;
    while (true) {
        const BSONElement whole = document.getField(path);
        if (!whole.eoo())
            return whole;
        const std::size_t dot = path.find('.');
        if (dot == StringData::npos)
            return BSONElement();
        const BSONElement head = document.getField(path.substr(0, dot));
        const BSONObj sub = head.isABSONObj() ? head.embeddedObject() : BSONObj();
        if (sub.isEmpty())
            return BSONElement();
        document = sub;
        path = path.substr(dot + 1);
    }
}

}  // namespace telvo
