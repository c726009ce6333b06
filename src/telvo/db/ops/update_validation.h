// Checks of a document changed by an update (or built for an upsert) before
// it is stored: that "_id" comes first, that every changed field may be
// stored (no '$'-prefixed names but those of a database reference, no '.'
// in names, an "_id" of a storable type), and that no immutable field (the
// "_id" and, on a sharded collection, the shard key's fields) was changed,
// removed or turned into an array.
//
// Every check reads (ensureIdFirst also edits) the caller's document and
// returns a Status; the caller decides how a failure is reported. A document
// and its elements belong to one thread at a time.
#pragma once

#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/bson/field_ref.h"
#include "telvo/bson/field_ref_set.h"
#include "telvo/bson/mutable/document.h"
#include "telvo/bson/mutable/element.h"
#include "telvo/db/ops/modifier_interface.h"
#include "telvo/foundation/status.h"

namespace telvo {

// original is the reference document: the stored document for an update,
// and for an upsert what the document was seeded from (possibly empty).
// updatedFields are the paths the update wrote; when empty (a replacement)
// the whole document is checked and every immutable field counts as
// changed. immutableAndSingleValueFields may be null (no immutable fields
// but "_id"). Storage checks run only when opts.enforceOkForStorage is set.
Status validateUpdatedDocument(const BSONObj& original, const FieldRefSet& updatedFields,
                               MutableDocument& doc,
                               const std::vector<FieldRef*>* immutableAndSingleValueFields,
                               const ModifierInterface::Options& opts);

// Makes the root's first "_id" child its first child, creating one with a
// fresh ObjectId when there is none.
Status ensureIdFirst(MutableDocument& doc);

// The element's name and its whole subtree may be stored.
Status storageValid(const Element& elem);

// Each child of the element, first to last, passes storageValid; the first
// failure is returned.
Status storageValidChildren(const Element& elem);

// Every top-level field passes storageValid, and an "_id" field is not an
// array, undefined or a regular expression.
Status storageValidDocument(MutableDocument& doc);

}  // namespace telvo
