// Namespace texts: "<database>.<collection>". The database part is what
// locks, catalogs and reports are keyed by.
//
// Pure functions over their arguments; safe from any thread.
#pragma once

#include "telvo/foundation/string_data.h"

namespace telvo {

// The longest database part a namespace may have, in bytes.
constexpr StringData::size_type kMaxDatabaseNameSize = 127;

// The text before the first '.', or the whole text when it has none. A
// database part longer than kMaxDatabaseNameSize is message assertion 10088
// "nsToDatabase: db too long" (10078 when the text has no '.'). The result
// points into ns.
StringData nsToDatabaseSubstring(StringData ns);

}  // namespace telvo
