// The catalog's side of capped collections: emptying one rebuilds its
// indexes around the catalog entry's reset of the extents. Called under the
// database's write lock.
#pragma once

namespace telvo {

class Collection;

// Deletes every document of the capped collection, keeping its extents and
// its index definitions (the indexes are dropped and built again).
// MsgAssertion 13424 for a collection that is not capped, 13425 while an
// index is built in the background; an index whose type cannot be created
// is refused (UserException CannotCreateIndex) before anything changes.
void emptyCappedCollection(Collection* collection);

}  // namespace telvo
