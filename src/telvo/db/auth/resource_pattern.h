// ResourcePattern: what a privilege applies to: nothing, the cluster, every
// collection of one database, a collection name in any database, one exact
// namespace, every normal resource, or every resource. The match type
// values are stored in privilege documents' meaning and stay fixed.
//
// A plain value used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "telvo/db/namespace_string.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

enum class MatchType : int32_t {
    matchNever = 0,
    matchClusterResource = 1,
    matchDatabaseName = 2,
    matchCollectionName = 3,
    matchExactNamespace = 4,
    matchAnyNormalResource = 5,
    matchAnyResource = 6,
};

class ResourcePattern {
public:
    // Matches nothing.
    ResourcePattern() : _matchType(MatchType::matchNever), _ns(StringData()) {}

    static ResourcePattern forClusterResource() {
        return ResourcePattern(MatchType::matchClusterResource, StringData());
    }
    static ResourcePattern forDatabaseName(StringData db) {
        return ResourcePattern(MatchType::matchDatabaseName, db.toString() + ".");
    }
    static ResourcePattern forCollectionName(StringData collection) {
        return ResourcePattern(MatchType::matchCollectionName, "." + collection.toString());
    }
    static ResourcePattern forExactNamespace(const NamespaceString& ns) {
        return ResourcePattern(MatchType::matchExactNamespace, ns.ns());
    }
    static ResourcePattern forAnyNormalResource() {
        return ResourcePattern(MatchType::matchAnyNormalResource, StringData());
    }
    static ResourcePattern forAnyResource() {
        return ResourcePattern(MatchType::matchAnyResource, StringData());
    }

    MatchType matchType() const {
        return _matchType;
    }
    bool matchesNothing() const {
        return _matchType == MatchType::matchNever;
    }
    bool isClusterResourcePattern() const {
        return _matchType == MatchType::matchClusterResource;
    }
    bool isDatabasePattern() const {
        return _matchType == MatchType::matchDatabaseName;
    }
    bool isCollectionPattern() const {
        return _matchType == MatchType::matchCollectionName;
    }
    bool isExactNamespacePattern() const {
        return _matchType == MatchType::matchExactNamespace;
    }
    bool isAnyNormalResourcePattern() const {
        return _matchType == MatchType::matchAnyNormalResource;
    }
    bool isAnyResourcePattern() const {
        return _matchType == MatchType::matchAnyResource;
    }

    const NamespaceString& ns() const {
        return _ns;
    }
    // The text before the namespace's first dot.
    StringData databaseToMatch() const;
    // The text after it; empty without a dot.
    StringData collectionToMatch() const {
        return _ns.coll();
    }

    // Same match type and the same namespace text.
    bool operator==(const ResourcePattern& other) const {
        return _matchType == other._matchType && _ns.ns() == other._ns.ns();
    }
    bool operator!=(const ResourcePattern& other) const {
        return !(*this == other);
    }

    std::string toString() const;

private:
    ResourcePattern(MatchType matchType, StringData ns) : _matchType(matchType), _ns(ns) {}

    MatchType _matchType;
    NamespaceString _ns;
};

std::ostream& operator<<(std::ostream& stream, const ResourcePattern& pattern);

// A pattern as its match type and namespace text, the text held by
// reference: what a table of patterns is searched by without building a
// pattern, and with it a namespace, for every look-up. Valid while the text
// it points into is.
struct ResourcePatternKey {
    MatchType matchType;
    StringData ns;
};

inline size_t hashResourcePattern(MatchType matchType, StringData ns) {
    return std::hash<std::string_view>()(std::string_view(ns.rawData(), ns.size())) ^
        static_cast<size_t>(matchType);
}

// The hash and equality of a table keyed by pattern that is also searched
// by ResourcePatternKey; a key and a pattern of the same match type and
// text are one entry.
struct ResourcePatternHash {
    using is_transparent = void;
    size_t operator()(const ResourcePattern& pattern) const {
        return hashResourcePattern(pattern.matchType(), pattern.ns().ns());
    }
    size_t operator()(const ResourcePatternKey& key) const {
        return hashResourcePattern(key.matchType, key.ns);
    }
};

// Whether two texts of `size` bytes are equal. They are short namespaces:
// compared in place a word at a time (the last word overlapping the one
// before), for less than a call to the library would cost.
inline bool sameNamespaceBytes(const char* a, const char* b, std::size_t size) {
    const auto word = [](const char* bytes) {
        std::uint64_t value;
        std::memcpy(&value, bytes, sizeof(value));
        return value;
    };
    const auto halfWord = [](const char* bytes) {
        std::uint32_t value;
        std::memcpy(&value, bytes, sizeof(value));
        return value;
    };
    if (size >= 8) {
        for (std::size_t i = 0; i + 8 < size; i += 8) {
            if (word(a + i) != word(b + i))
                return false;
        }
        return word(a + size - 8) == word(b + size - 8);
    }
    if (size >= 4)
        return halfWord(a) == halfWord(b) && halfWord(a + size - 4) == halfWord(b + size - 4);
    for (std::size_t i = 0; i < size; ++i) {
        if (a[i] != b[i])
            return false;
    }
    return true;
}

struct ResourcePatternEqual {
    using is_transparent = void;
    bool operator()(const ResourcePattern& a, const ResourcePattern& b) const {
        return a == b;
    }
    bool operator()(const ResourcePatternKey& a, const ResourcePattern& b) const {
        if (a.matchType != b.matchType())
            return false;
        const StringData text = b.ns().ns();
        return a.ns.size() == text.size() && sameNamespaceBytes(a.ns.rawData(), text.rawData(), text.size());
    }
    bool operator()(const ResourcePattern& a, const ResourcePatternKey& b) const {
        return (*this)(b, a);
    }
};

}  // namespace telvo

template <>
struct std::hash<telvo::ResourcePattern> {
    size_t operator()(const telvo::ResourcePattern& pattern) const {
        return telvo::ResourcePatternHash()(pattern);
    }
};
