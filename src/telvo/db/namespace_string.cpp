/*
 * Splits a namespace at its first dot into database and collection and tests the parts. A
 * NamespaceString finds the dot once, when built; db and coll slice its text there, and the member
 * tests without an argument work on those slices.
 */
#include "telvo/db/namespace_string.h"

#include <array>
#include <cstddef>

#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

constexpr StringData::size_type kMaxValidDatabaseNameSize = 64;
// The bytes a database name may not hold, one flag per byte value: the
// name of every entry applied and every write checked is scanned.
constexpr char kInvalidDatabaseNameBytes[] = "\0 \"*./:<>?\\|";
constexpr std::array<bool, 256> kInvalidDatabaseNameByte = [] {
    std::array<bool, 256> invalid{};
    // Counts by sizeof because the list starts with a NUL, where strlen would stop at 0.
    for (std::size_t i = 0; i + 1 < sizeof(kInvalidDatabaseNameBytes); ++i)
        invalid[static_cast<unsigned char>(kInvalidDatabaseNameBytes[i])] = true;
    return invalid;
}();

}  // namespace

// Returns a view into ns, not a copy. "test.a.b" gives "test"; without a dot the whole text is the
// database, whereas NamespaceString::db gives an empty one.
StringData nsToDatabaseSubstring(StringData ns) {
    // The scan is written out: a namespace is a few bytes and the locks ask
    // for its database several times for every write.
    const char* const text = ns.rawData();
    const StringData::size_type size = ns.size();
    StringData::size_type dot = 0;
    while (dot < size && text[dot] != '.')
        ++dot;
    if (__builtin_expect(dot > kMaxDatabaseNameSize, 0))
        massertFailed(dot == size ? 10078 : 10088, "nsToDatabase: db too long");
    return dot == size ? ns : StringData(text, dot);
}

// _dot is computed from _ns, so _ns must be initialized first.
NamespaceString::NamespaceString(StringData ns) : _ns(ns.toString()), _dot(_ns.find('.')) {}

StringData NamespaceString::db() const {
    return _dot == std::string::npos ? StringData() : StringData(_ns).substr(0, _dot);
}

// Later dots belong to the collection: "a.b.c" gives "b.c", and "a." gives an empty name.
StringData NamespaceString::coll() const {
    return _dot == std::string::npos ? StringData() : StringData(_ns).substr(_dot + 1);
}

bool NamespaceString::isSystem() const {
    return coll().startsWith("system.");
}

bool NamespaceString::isCommand() const {
    return coll() == "$cmd";
}

bool NamespaceString::isConfigDB() const {
    return db() == "config";
}

// Refuses "a", ".b" and "a."; the collection only has to be non-empty, so "a.$cmd" passes.
bool NamespaceString::isValidNamespace() const {
    return _dot != std::string::npos && isValidDatabaseName(db()) && !coll().empty();
}

bool NamespaceString::isValidDatabaseName(StringData db) {
    if (db.empty() || db.size() > kMaxValidDatabaseNameSize)
        return false;
    // The cast keeps bytes above 127 from becoming negative indexes where char is signed.
    for (StringData::size_type i = 0; i < db.size(); ++i)
        if (kInvalidDatabaseNameByte[static_cast<unsigned char>(db[i])])
            return false;
    return true;
}

bool NamespaceString::isValidCollectionName(StringData coll) {
    return !coll.empty() && coll.find('\0') == StringData::npos && coll.find('$') == StringData::npos;
}

bool NamespaceString::normal(StringData ns) {
    return ns.find('$') == StringData::npos || ns == "local.oplog.$main";
}

bool NamespaceString::isOplogNamespace(StringData ns) {
    return ns == "local.oplog.rs" || ns == "local.oplog.$main";
}

// "test.a.b" gives "test.system.indexes"; toString copies the slice while the temporary it points
// into still lives.
std::string NamespaceString::getSystemIndexesCollection(StringData ns) {
    return NamespaceString(ns).db().toString() + ".system.indexes";
}

}  // namespace telvo
