// Collection compaction: the pieces of Collection::compact that other code
// and tests reach. The compaction itself (Collection::compact and
// Collection::compactExtent, declared with Collection) rewrites a
// collection extent by extent from the front, re-inserting every document
// at the end through a CompactDocWriter and rebuilding the indexes, then
// gives the emptied extents to the database's free list.
//
// A CompactDocWriter shares its document's bytes and is used on one thread
// under the database's write lock, like the whole compaction.
#pragma once

#include <cstddef>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/structure/record_store.h"

namespace telvo {

// Writes one document into a record of a length the compaction chose; the
// record store must not pad it further.
class CompactDocWriter : public DocWriter {
public:
    // recordLength includes the record header.
    CompactDocWriter(const BSONObj& doc, unsigned recordLength) : _doc(doc), _recordLength(recordLength) {}

    void write(char* buf) const override;
    std::size_t documentSize() const override;
    bool addPadding() const override {
        return false;
    }

private:
    BSONObj _doc;
    const unsigned _recordLength;
};

// The spec without "v" and "background": a compacted index is rebuilt at
// the current default version, in the foreground. Other fields keep their
// order.
BSONObj adjustIndexSpecForCompact(const BSONObj& spec);

}  // namespace telvo
