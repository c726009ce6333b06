// CappedDocuments: what the capped side of a catalog entry asks of the
// collection that owns it. Making room in a capped collection deletes whole
// documents, with their index keys and the notice to open cursors, which
// only the collection can do; the entry keeps the ring of extents and the
// chain of free records. The collection implements it; it is called under
// the database's write lock.
#pragma once

namespace telvo {

class CurrentLocations;
class DiskLoc;

class CappedDocuments {
public:
    // The sum of the lengths of the collection's extents, in bytes.
    virtual long long cappedStorageSize() const = 0;
    // Deletes the document at loc, as capped maintenance may.
    virtual void deleteCappedDocument(const DiskLoc& loc) = 0;
    // The same deletion from within an allocation that resolves through
    // at: the record's own locations may resolve through it too, where it
    // was made over the collection's extent manager.
    virtual void deleteCappedDocument(CurrentLocations& at, const DiskLoc& loc) = 0;

protected:
    ~CappedDocuments() = default;
};

}  // namespace telvo
