// Namespace texts: "<database>.<collection>". The database part is what
// locks, catalogs and reports are keyed by.
//
// Pure functions over their arguments and plain values; safe from any thread.
#pragma once

#include <string>

#include "telvo/foundation/string_data.h"

namespace telvo {

// The longest database part a namespace may have, in bytes.
constexpr StringData::size_type kMaxDatabaseNameSize = 127;

// The text before the first '.', or the whole text when it has none. A
// database part longer than kMaxDatabaseNameSize is message assertion 10088
// "nsToDatabase: db too long" (10078 when the text has no '.'). The result
// points into ns.
StringData nsToDatabaseSubstring(StringData ns);

// A full namespace: its own copy of the text and the position of the text's
// first '.'. The database part is the text before that dot, the collection
// part the text after it; both are empty when the text has no '.'. The
// StringData results point into this object and live as long as it does.
class NamespaceString {
public:
    explicit NamespaceString(StringData ns);

    StringData ns() const {
        return _ns;
    }
    // The same text as the object's own string, for callers that need one.
    const std::string& text() const {
        return _ns;
    }
    StringData db() const;
    StringData coll() const;

    // The collection part starts with "system.".
    bool isSystem() const;
    // The collection part is exactly "$cmd".
    bool isCommand() const;
    // The database part is exactly "config".
    bool isConfigDB() const;
    // A valid database part and a non-empty collection part; false without
    // a '.'.
    bool isValidNamespace() const;

    // 1 to 64 bytes, with none of NUL, blank, '"', '*', '.', '/', ':', '<',
    // '>', '?', '\\' and '|'.
    static bool isValidDatabaseName(StringData db);
    // Non-empty, with no NUL and no '$'.
    static bool isValidCollectionName(StringData coll);
    // No '$' in ns, or ns is the master-slave oplog "local.oplog.$main".
    static bool normal(StringData ns);
    // ns is one of the two oplogs, "local.oplog.rs" or "local.oplog.$main".
    static bool isOplogNamespace(StringData ns);
    // The database's index catalog collection: the database part of ns and
    // ".system.indexes" (".system.indexes" alone when ns has no '.').
    static std::string getSystemIndexesCollection(StringData ns);

private:
    std::string _ns;
    std::string::size_type _dot;
};

}  // namespace telvo
