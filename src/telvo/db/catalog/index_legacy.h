// Index-type rules that live outside the access methods: how a new index's
// spec is adjusted for its type before it is stored, and what an index type
// changes on its collection once a build of it has finished.
//
// Called by index creation under the write lock of the collection's
// database.
#pragma once

#include "telvo/bson/bsonobj.h"

namespace telvo {

class Collection;

// The spec as it is to be stored: a spec whose key pattern has the type
// "text" comes back in the normalized form of a text index (throwing the
// user errors of an invalid text spec); every other spec is returned itself.
BSONObj adjustSpecForType(const BSONObj& spec);

// A finished index that the catalog maintains as "text" switches its
// collection to power-of-two record sizes and, when that changed the
// collection's flags, records them in the collection's entry of
// "<db>.system.namespaces"; other types change nothing.
void afterIndexBuilt(Collection* collection, const BSONObj& keyPattern);

// The value that the index of spec holds for a document without its key
// field, as the one-field document {"": value}: for a hashed index the hash
// of null under the spec's "seed" and "hashVersion" (as 32-bit integers, 0
// when missing), else null. The type is the one the collection's catalog
// maintains for the spec's key pattern (a plain B-tree for a type its data
// files are too old for; user error 17197 for a type unknown to current
// files), or without a collection the key pattern's plugin name. A hash
// version other than 0 is message assertion 16767.
BSONObj missingFieldValue(Collection* collection, const BSONObj& spec);

// Writes the collection's user flags into the "flags" of the options of its
// entry in "<db>.system.namespaces" (added when missing); nothing when the
// collection has no entry there.
void syncUserFlags(Collection* collection);

}  // namespace telvo
