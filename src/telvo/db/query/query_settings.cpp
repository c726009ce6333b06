/*
 * Keeps one entry per plan-cache key and does the copying that separates the stored entries from
 * their callers. The entry constructors turn incoming BSON into owned objects before the entry
 * reaches the map, and look-up and listing build new objects from the stored ones while the lock
 * is held. No pointer into the map leaves the class, so a later replace or erase cannot invalidate
 * what a caller holds.
 */
#include "telvo/db/query/query_settings.h"

#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// Copying the vector alone could leave its elements viewing buffers that belong to the caller,
// hence getOwned on each one.
std::vector<BSONObj> ownedCopies(const std::vector<BSONObj>& objects) {
    std::vector<BSONObj> copies;
    copies.reserve(objects.size());
    for (const BSONObj& obj : objects)
        copies.push_back(obj.getOwned());
    return copies;
}

}  // namespace

AllowedIndices::AllowedIndices(const std::vector<BSONObj>& keyPatterns)
    : indexKeyPatterns(ownedCopies(keyPatterns)) {}

AllowedIndexEntry::AllowedIndexEntry(const BSONObj& q, const BSONObj& s, const BSONObj& p,
                                     const std::vector<BSONObj>& keyPatterns)
    : query(q.getOwned()),
      sort(s.getOwned()),
      projection(p.getOwned()),
      indexKeyPatterns(ownedCopies(keyPatterns)) {}

std::unique_ptr<AllowedIndexEntry> AllowedIndexEntry::clone() const {
    return std::make_unique<AllowedIndexEntry>(query, sort, projection, indexKeyPatterns);
}

bool QuerySettings::getAllowedIndices(const CanonicalQuery& query,
                                      std::unique_ptr<AllowedIndices>* allowedIndicesOut) const {
    invariant(allowedIndicesOut);
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _allowedIndexEntryMap.find(query.getPlanCacheKey());
    if (it == _allowedIndexEntryMap.end()) {
        // Clears what an earlier look-up may have left, so a stale list cannot pass for this
        // query's.
        allowedIndicesOut->reset();
        return false;
    }
    *allowedIndicesOut = std::make_unique<AllowedIndices>(it->second->indexKeyPatterns);
    return true;
}

std::vector<std::unique_ptr<AllowedIndexEntry>> QuerySettings::listAllowedIndices() const {
    std::lock_guard<std::mutex> lock(_mutex);
    std::vector<std::unique_ptr<AllowedIndexEntry>> entries;
    entries.reserve(_allowedIndexEntryMap.size());
    for (const auto& [key, entry] : _allowedIndexEntryMap)
        entries.push_back(entry->clone());
    return entries;
}

void QuerySettings::setAllowedIndices(const CanonicalQuery& query,
                                      const std::vector<BSONObj>& indexes) {
    const LiteParsedQuery& lpq = query.getParsed();
    // Building the entry before locking keeps the BSON copies outside the mutex, and a throw here
    // leaves the map unchanged. An empty indexes list is stored like any other: getAllowedIndices
    // then returns true with no patterns.
    auto entry =
        std::make_unique<AllowedIndexEntry>(lpq.getFilter(), lpq.getSort(), lpq.getProj(), indexes);
    std::lock_guard<std::mutex> lock(_mutex);
    _allowedIndexEntryMap[query.getPlanCacheKey()] = std::move(entry);
}

void QuerySettings::removeAllowedIndices(const CanonicalQuery& query) {
    std::lock_guard<std::mutex> lock(_mutex);
    _allowedIndexEntryMap.erase(query.getPlanCacheKey());
}

void QuerySettings::clearAllowedIndices() {
    std::lock_guard<std::mutex> lock(_mutex);
    _allowedIndexEntryMap.clear();
}

}  // namespace telvo
