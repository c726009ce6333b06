/*
 * Builds a group key as raw BSON in the caller's reused buffer: a length word, the pattern's
 * fields in pattern order and an end byte. The writer holds the field names; write looks each up
 * in the document and leaves the whole key to the extraction once a dotted name is not found
 * whole.
 */
#include "telvo/db/commands/script/group_key.h"

#include <cstring>

#include "telvo/bson/bsonobjbuilder.h"

namespace telvo {

BSONObj writeGroupKey(const BSONObj& doc, const BSONObj& keyPattern, BufBuilder& keyBuffer) {
    return GroupKeyWriter(keyPattern).write(doc, keyBuffer);
}

GroupKeyWriter::GroupKeyWriter(const BSONObj& keyPattern) : _keyPattern(keyPattern) {
    BSONObjIterator fields(keyPattern);
    while (fields.hasMore()) {
        const StringData name = fields.next().fieldNameSlice();
        _fields.push_back(Field{name, name.find('.') != StringData::npos});
    }
}

BSONObj GroupKeyWriter::write(const BSONObj& doc, BufBuilder& keyBuffer) const {
    keyBuffer.reset();
    // Room for the length, known only once the fields are written.
    keyBuffer.advance(sizeof(int));
    for (const Field& field : _fields) {
        // What the extraction's dotted lookup answers first: the field of
        // that whole name, appended under its own name.
        const BSONElement whole = doc.getField(field.name);
        if (!whole.eoo()) {
            keyBuffer.appendBuf(whole.rawdata(), static_cast<std::size_t>(whole.size()));
        } else if (!field.dotted) {
            // A null element has no value bytes: the key {a: null} takes 4 + 1 + 2 + 1 = 8 bytes.
            keyBuffer.putNumber(static_cast<char>(Null));
            keyBuffer.putString(field.name);
        } else {
            // The fields written so far are dropped, since the extraction builds the key anew.
            keyBuffer.reset();
            BSONObjBuilder key(keyBuffer);
            doc.appendExtractedFields(key, _keyPattern, true);
            return key.done();
        }
    }
    keyBuffer.putNumber(static_cast<char>(EOO));
    const int size = keyBuffer.length();
    std::memcpy(keyBuffer.buf(), &size, sizeof(size));
    return BSONObj(keyBuffer.buf());
}

}  // namespace telvo
