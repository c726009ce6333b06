#include "telvo/db/indexed_path_set.h"

#include <atomic>
#include <cstring>

namespace telvo {

namespace {

constexpr std::size_t kCanonicalPathReserve = 512;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

std::string canonicalOrSame(StringData path) {
    std::string canonical;
    if (canonicalIndexPath(path, &canonical))
        return canonical;
    return path.toString();
}

}  // namespace

bool isPathPrefix(StringData a, StringData b) {
    if (!a.startsWith(b))
        return false;
    return a.size() == b.size() || a[b.size()] == '.';
}

bool canonicalIndexPath(StringData path, std::string* out) {
    if (path.find('.') == StringData::npos)
        return false;

    std::string result;
    result.reserve(kCanonicalPathReserve);
    bool dropped = false;
    const std::size_t n = path.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char c = path[i];
        if (c != '.' || i + 1 == n) {
            result += c;
            continue;
        }
        if (path[i + 1] == '$' && (i + 2 == n || path[i + 2] == '.')) {
            dropped = true;
            ++i;  // past the '$'
            continue;
        }
        if (isDigit(path[i + 1])) {
            std::size_t j = i + 1;
            while (j + 1 < n && isDigit(path[j + 1]))
                ++j;
            if (j + 1 == n || path[j + 1] == '.') {
                dropped = true;
                i = j;  // past the run of digits
                continue;
            }
        }
        result += c;
    }
    if (!dropped)
        return false;
    *out = std::move(result);
    return true;
}

void IndexedPathSet::insertPath(StringData path) {
    _canonicalPaths.insert(canonicalOrSame(path));
    changed();
}

void IndexedPathSet::clear() {
    _canonicalPaths.clear();
    changed();
}

void IndexedPathSet::changed() {
    // Sets change on many threads, each under its own database's lock.
    static std::atomic<std::uint64_t> lastContentsNumber{0};
    _contentsNumber = lastContentsNumber.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool IndexedPathSet::mayBeIndexed(StringData path) const {
    // A path of one part has nothing to drop (canonicalIndexPath answers
    // false without a '.'): an update's statements ask about such a field
    // one after another, and it is compared as it is, with no string made.
    if (path.empty() || std::memchr(path.rawData(), '.', path.size()) == nullptr)
        return anyPrefixRelation(path);
    // A path with nothing to drop is compared as it is, without a copy.
    std::string canonical;
    const StringData p = canonicalIndexPath(path, &canonical) ? StringData(canonical) : path;
    return anyPrefixRelation(p);
}

bool IndexedPathSet::anyPrefixRelation(StringData p) const {
    for (const std::string& stored : _canonicalPaths) {
        if (isPathPrefix(p, stored) || isPathPrefix(stored, p))
            return true;
    }
    return false;
}

}  // namespace telvo
