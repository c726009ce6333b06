// DocumentCopies: owned copies of documents made one after another (a
// batch read from a scan), in shared blocks rather than one allocation each.
#pragma once

#include "telvo/bson/bsonobj.h"

namespace telvo {

// The copies share blocks of kBlockBytes: a copy keeps its whole block, so
// one kept past the others keeps at most kBlockBytes of theirs. A document
// already owned is shared, not copied, and one of more than a quarter of a
// block is copied alone.
class DocumentCopies {
public:
    static constexpr int kBlockBytes = 16 * 1024;

    DocumentCopies() = default;
    ~DocumentCopies();
    DocumentCopies(const DocumentCopies&) = delete;
    DocumentCopies& operator=(const DocumentCopies&) = delete;

    BSONObj copy(const BSONObj& doc);

private:
    SharedBSONBuffer* _block = nullptr;
    int _used = 0;
};

}  // namespace telvo
