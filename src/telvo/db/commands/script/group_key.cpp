#include "telvo/db/commands/script/group_key.h"

#include <cstring>

#include "telvo/bson/bsonobjbuilder.h"

namespace telvo {

BSONObj writeGroupKey(const BSONObj& doc, const BSONObj& keyPattern, BufBuilder& keyBuffer) {
    keyBuffer.reset();
    keyBuffer.advance(sizeof(int));
    BSONObjIterator fields(keyPattern);
    while (fields.hasMore()) {
        const StringData name = fields.next().fieldNameSlice();
        // What the extraction's dotted lookup answers first: the field of
        // that whole name, appended under its own name.
        const BSONElement whole = doc.getField(name);
        if (!whole.eoo()) {
            keyBuffer.appendBuf(whole.rawdata(), static_cast<std::size_t>(whole.size()));
        } else if (name.find('.') == StringData::npos) {
            keyBuffer.putNumber(static_cast<char>(Null));
            keyBuffer.putString(name);
        } else {
            keyBuffer.reset();
            BSONObjBuilder key(keyBuffer);
            doc.appendExtractedFields(key, keyPattern, true);
            return key.done();
        }
    }
    keyBuffer.putNumber(static_cast<char>(EOO));
    const int size = keyBuffer.length();
    std::memcpy(keyBuffer.buf(), &size, sizeof(size));
    return BSONObj(keyBuffer.buf());
}

}  // namespace telvo
