/*
 * Packs small documents one behind another into the current block and starts a new block when the
 * next one does not fit, leaving the old block to the copies that still refer to it.
 */
#include "telvo/bson/document_copies.h"

#include <cstring>
#include <new>

namespace telvo {

DocumentCopies::~DocumentCopies() {
    if (_block)
        _block->release();
}

BSONObj DocumentCopies::copy(const BSONObj& doc) {
    const int size = doc.objsize();
    if (doc.isOwned() || size > kBlockBytes / 4)
        return doc.getOwned();
    if (!_block || _used + size > kBlockBytes) {
        SharedBSONBuffer* const block = SharedBSONBuffer::allocate(kBlockBytes);
        if (!block)
            throw std::bad_alloc();
        // The copier's own reference, given up when the block is replaced or the copier ends.
        block->addRef();
        if (_block)
            _block->release();
        _block = block;
        _used = 0;
    }
    char* const at = _block->data() + _used;
    std::memcpy(at, doc.bytes(), static_cast<std::size_t>(size));
    _used += size;
    return BSONObj(_block, at);
}

}  // namespace telvo
