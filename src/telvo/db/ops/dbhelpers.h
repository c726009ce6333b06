// Helpers: static operations through which replication, sharding, the
// commands and the authorization layer read and write single documents and
// key ranges of collections in this process, without the wire protocol.
// Each operation says which lock and context it expects of its caller and
// which it opens itself.
//
// Helpers::RemoveSaver writes the documents that a range deletion removes
// into one ".bson" file under the data directory (the plain concatenation of
// the documents, in deletion order); the directories it makes and the file
// are open to their owner alone (0700 and 0600). A saver is used by one
// thread; the counter that numbers the files of all savers is process-wide.
#pragma once

#include <filesystem>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "telvo/bson/bsonobj.h"
#include "telvo/db/storage/disk_loc.h"
#include "telvo/foundation/status.h"
#include "telvo/foundation/string_data.h"

namespace telvo {

class Client;
class Collection;

// A key range of a collection in shard-key form.
struct KeyRange {
    KeyRange() = default;
    KeyRange(const std::string& ns_, const BSONObj& minKey_, const BSONObj& maxKey_, const BSONObj& keyPattern_)
        : ns(ns_), minKey(minKey_), maxKey(maxKey_), keyPattern(keyPattern_) {}

    std::string ns;
    BSONObj minKey;
    BSONObj maxKey;
    BSONObj keyPattern;
};

struct Helpers {
    class RemoveSaver;

    // The caller holds at least a read lock and is in ns's context. The
    // first match of the planned query, or the null location. Message
    // assertions: 17244 a query that cannot be canonicalized, 17245 no plan
    // for it (with requireIndex, a query that only a collection scan would
    // answer).
    static DiskLoc findOneLocation(StringData ns, const BSONObj& query, bool requireIndex);
    static bool findOne(StringData ns, const BSONObj& query, BSONObj& result, bool requireIndex = false);

    // Every matching document, in the runner's order; opens its own context.
    // User assertions 17236 (canonicalization) and 17237 (no plan).
    static std::vector<BSONObj> findAllMatching(StringData ns, const BSONObj& query);

    // The document whose _id is query's "_id", through the _id index of the
    // client's current database; nsFound and indexFound, when given, tell
    // how far the search got.
    static bool findById(Client& client,
                         StringData ns,
                         const BSONObj& query,
                         BSONObj& result,
                         bool* nsFound = nullptr,
                         bool* indexFound = nullptr);
    // User assertion 13430 "no _id index" without one.
    static DiskLoc findById(Collection* collection, const BSONObj& query);

    // The caller holds the write lock; each opens its own context.
    // Replaces the document with doc's _id, or inserts doc (internal check
    // "e.type()" without an "_id").
    static void upsert(StringData ns, const BSONObj& doc, bool fromMigrate = false);
    // Replaces the first document of a one-document collection, or inserts.
    static void replaceSingleton(StringData ns, const BSONObj& doc);
    static void replaceSingletonGod(StringData ns, const BSONObj& doc, bool logTheOp);
    // Deletes every document (deleteObjects without logging or god).
    static void emptyCollection(StringData ns);

    // The caller holds a lock; each opens its own context.
    static bool isCollectionEmpty(StringData ns);
    static bool getFirstDocument(StringData ns, BSONObj& result);
    static bool getLastDocument(StringData ns, BSONObj& result);

    // The caller holds the write lock and is in a context whose database
    // holds ns; nothing happens when the collection or the index exists.
    static void ensureIndex(StringData ns, const BSONObj& keyPattern, bool unique, StringData name);

    // The same values under empty field names (index-key form).
    static BSONObj stripFieldNames(const BSONObj& doc);
    // {field: 1, ...} over the document's top-level field names.
    static BSONObj keyPatternFromObject(const BSONObj& doc);

    // The key pattern of a ready, single-key index that starts with
    // shardKeyPattern. The locked form needs a lock and ns's context.
    static bool shardKeyIndexPatternLocked(StringData ns, const BSONObj& shardKeyPattern, BSONObj& indexPattern);
    static bool shardKeyIndexPatternUnlocked(StringData ns, const BSONObj& shardKeyPattern, BSONObj& indexPattern);

    // Counts the range's documents and keeps their locations while the
    // estimate stays within about 1.3 times maxChunkSizeBytes; InvalidLength
    // with the estimated bytes as reason past that. Takes its own read lock.
    static Status locationsInRange(const KeyRange& range,
                                   long long maxChunkSizeBytes,
                                   std::set<DiskLoc>* locs,
                                   long long* numDocs,
                                   long long* estChunkSizeBytes);

    // Deletes the range's documents one lock cycle each, saving each first
    // when a saver is given; the number deleted, or -1 without a usable
    // index. The caller should hold no lock. With onlyRemoveOrphanedDocs
    // (only while sharding is enabled: a failed verify otherwise) it stops
    // at the first document whose shard key the collection's current
    // metadata owns or is receiving, or that has no metadata.
    static long long removeRangeUnlocked(const KeyRange& range,
                                         bool maxInclusive,
                                         bool secondaryThrottle,
                                         RemoveSaver* saver,
                                         bool fromMigrate,
                                         bool onlyRemoveOrphanedDocs);
};

class Helpers::RemoveSaver {
public:
    // The file goes to <dbpath>/<a>/<b>/<why>.<time>.<n>.bson; internal
    // check "a.size() || b.size()". Each of a, b and why names one entry of
    // the path: a separator or a "." or ".." in them is written as '_', so
    // that a namespace never leads the file out of the data directory.
    RemoveSaver(const std::string& a, const std::string& b, const std::string& why);
    ~RemoveSaver();

    RemoveSaver(const RemoveSaver&) = delete;
    RemoveSaver& operator=(const RemoveSaver&) = delete;

    // Creates the directories and the file at the first call; a file that
    // cannot be made, or a path that would lead out of the saver's
    // directory, is logged ("couldn't create file: <path> for remove
    // saving") and tried again at the next call. Not OK when doc was not
    // written whole.
    Status saveDocument(const BSONObj& doc);
    // Makes what was saved durable (the file's data and its directory
    // entry); OK when nothing was saved.
    Status flush();

    const std::filesystem::path& root() const {
        return _root;
    }
    const std::filesystem::path& file() const {
        return _file;
    }

private:
    std::filesystem::path _root;
    std::filesystem::path _file;
    // The open file, -1 before the first save; _size bytes written.
    int _fd = -1;
    std::uint64_t _size = 0;
};

}  // namespace telvo
