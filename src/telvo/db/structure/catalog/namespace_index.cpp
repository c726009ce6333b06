#include "telvo/db/structure/catalog/namespace_index.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/dur/dur.h"
#include "telvo/db/storage/dbexit.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/errno_util.h"
#include "telvo/platform/memory_map.h"

namespace telvo {

namespace fs = std::filesystem;

namespace {

constexpr unsigned long long kNsFileGranularity = 1024 * 1024;
constexpr unsigned long long kMaxNsFileLength = 0x7fffffff;
// The exit code of a process that cannot use a namespace file.
constexpr int kExitFileSystem = 45;
// Names longer than this cannot have extra blocks.
constexpr std::size_t kLongestNameWithExtras = 120;

// Why a used node whose stored name is name (its bytes before the first NUL,
// or all of them) cannot be a namespace of database; empty when it can be
// one.
std::string corruptNameReason(std::string_view name, std::string_view database) {
    const std::size_t length = name.size();
    if (length == static_cast<std::size_t>(Namespace::MaxNsLen))
        return "its name is not terminated";
    if (length == 0)
        return "its name is empty";
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos)
        return "its name has no '.'";
    if (dot == 0)
        return "its database part is empty";
    if (name.substr(0, dot) != database)
        return "its name is not in database " + std::string(database);
    if (dot + 1 == length)
        return "its collection part is empty";
    return std::string();
}

}  // namespace

NamespaceIndex::NamespaceIndex(const std::string& dir, const std::string& database)
    : _dir(dir), _database(database) {}

std::string NamespaceIndex::path() const {
    fs::path ret(_dir);
    if (storageGlobalParams.directoryperdb)
        ret /= _database;
    ret /= _database + ".ns";
    return ret.string();
}

bool NamespaceIndex::nsFileMissing() const {
    std::error_code ec;
    return !fs::exists(path(), ec);
}

void NamespaceIndex::maybeMkdir() const {
    if (!storageGlobalParams.directoryperdb)
        return;
    const fs::path dir = fs::path(_dir) / _database;
    try {
        if (!fs::exists(dir))
            fs::create_directory(dir);
    } catch (const std::exception& e) {
        massertFailed(14043, std::string("create dir for db ") + " caught exception exception: " + e.what());
    } catch (...) {
        massertFailed(14044, std::string("unknown exception") + "create dir for db ");
    }
}

void NamespaceIndex::_init() {
    if (_ht)
        verifyFailed("!_ht", TELVO_SOURCE_FILE, __LINE__);
    Lock::assertWriteLocked(_database);

    const std::string pathString = path();
    void* p = nullptr;
    unsigned long long len = 0;
    if (!nsFileMissing()) {
        // An empty file is a damaged one too (no table fits in it), refused
        // before it is mapped: mapping an empty file fails, and a file that
        // cannot be mapped ends the process.
        const auto refuseLength = [&pathString] {
            log() << "bad .ns file: " << pathString;
            uassertFailed(10079, "bad .ns file length, cannot open database");
        };
        std::error_code ec;
        if (fs::is_regular_file(pathString, ec) && fs::file_size(pathString, ec) == 0 && !ec)
            refuseLength();
        if (_f.open(pathString, true)) {
            len = _f.length();
            if (len % kNsFileGranularity != 0)
                refuseLength();
            p = _f.privateView();
        }
    } else {
        massert(10343, "bad storageGlobalParams.lenForNewNsFiles",
                storageGlobalParams.lenForNewNsFiles >= kNsFileGranularity);
        maybeMkdir();
        unsigned long long l = storageGlobalParams.lenForNewNsFiles;
        if (_f.create(pathString, l, true)) {
            getDur().createdFile(pathString, l);
            len = l;
            verify(len == storageGlobalParams.lenForNewNsFiles);
            p = _f.privateView();
        }
    }
    if (!p) {
        log() << "error couldn't open file " << pathString << " terminating";
        dbexit(kExitFileSystem, "");
        return;
    }
    verify(len <= kMaxNsFileLength);
    // Each listing walks the whole file, so its pages are asked for in
    // large units before the first is touched. A refused hint changes
    // nothing.
    platform::adviseLargePages(p, len);
    _ht = std::make_unique<NamespaceHashTable>(p, static_cast<int>(len), "namespace index");
}

void NamespaceIndex::add_ns(StringData ns, const DiskLoc& loc, bool capped) {
    const NamespaceDetails details(loc, capped);
    add_ns(ns, &details);
}

void NamespaceIndex::add_ns(StringData ns, const NamespaceDetails* details) {
    Lock::assertWriteLocked(ns);
    massert(17315, "no . in ns", ns.find('.') != StringData::npos);
    init();
    const Namespace n(ns);
    uassert(10081, "too many namespaces/collections", _ht->put(n, *details));
}

NamespaceDetails* NamespaceIndex::details(StringData ns) {
    return details(Namespace(ns));
}

NamespaceDetails* NamespaceIndex::details(const Namespace& ns) {
    if (!_ht)
        return nullptr;
    return migratedForWriter(_ht->get(ns));
}

NamespaceDetails* NamespaceIndex::details(StringData ns, const NamespaceKeys& keys) {
    if (!_ht)
        return nullptr;
    NamespaceName::checkStorable(ns);
    return migratedForWriter(_ht->get(ns, keys));
}

NamespaceDetails* NamespaceIndex::listedDetails(StringData ns, std::size_t listed, const NamespaceKeys& keys) {
    if (!_ht)
        return nullptr;
    // A name the node's stored name answers for passes checkStorable.
    const int node = keys.listedNode(listed);
    if (node >= 0 && _ht->lookupStopsAt(node, ns, keys))
        return migratedForWriter(&_ht->valueAt(node));
    return details(ns, keys);
}

NamespaceIndex::Listing NamespaceIndex::listCollections() const {
    Listing listing;
    getNamespaces(listing.names, true, &listing.keys);
    return listing;
}

DiskLoc NamespaceIndex::listedFirstSpecHint(std::size_t listed, const NamespaceKeys& keys) const {
    const int node = keys.listedNode(listed);
    if (!_ht || node < 0 || node >= _ht->nodeCount())
        return DiskLoc();
    const NamespaceDetails& entry = _ht->valueAt(node);
    return entry.nIndexes() > 0 ? entry.idx(0).info : DiskLoc();
}

namespace {

// A plain array rather than a StringData, whose length is measured at run
// time: the separator's bytes are then copied as a constant, not through a
// call for every index looked up.
constexpr char kIndexNamespaceSeparator[] = ".$";
constexpr std::size_t kIndexNamespaceSeparatorLength = sizeof(kIndexNamespaceSeparator) - 1;

// parentNs + ".$" + indexName written into name, which has room for a
// namespace: its length, or 0 when the name is too long for a namespace.
std::size_t joinIndexNamespace(StringData parentNs, StringData indexName, char (&name)[Namespace::MaxNsLen]) {
    const std::size_t length = parentNs.size() + kIndexNamespaceSeparatorLength + indexName.size();
    if (length >= static_cast<std::size_t>(Namespace::MaxNsLen))
        return 0;
    char* end = name;
    const auto append = [&end](const char* bytes, std::size_t size) {
        if (size != 0)
            end = static_cast<char*>(std::memcpy(end, bytes, size)) + size;
    };
    append(parentNs.rawData(), parentNs.size());
    append(kIndexNamespaceSeparator, kIndexNamespaceSeparatorLength);
    append(indexName.rawData(), indexName.size());
    return length;
}

}  // namespace

NamespaceDetails* NamespaceIndex::indexDetails(StringData parentNs,
                                               StringData indexName,
                                               const NamespaceKeys& keys) {
    char name[Namespace::MaxNsLen];
    const std::size_t length = joinIndexNamespace(parentNs, indexName, name);
    // A name too long for a namespace is refused where a namespace is made
    // of it.
    if (length == 0) {
        return details(parentNs.toString() + kIndexNamespaceSeparator + indexName.toString(), keys);
    }
    return details(StringData(name, length), keys);
}

NamespaceDetails* NamespaceIndex::migratedForWriter(NamespaceDetails* details) const {
    // The lock is asked first: a reader does not read the entry's value
    // here.
    if (details && Lock::isWriteLocked(_database) && details->isCapped())
        details->migrateOldCappedLayout();
    return details;
}

Status NamespaceIndex::checkIndexSlots(StringData ns, const NamespaceDetails& details) {
    auto bad = [&](const std::string& problem) {
        return Status(ErrorCode::InvalidLength,
                      "bad index slots of " + ns.toString() + " in namespace file " + path() + ": " + problem);
    };
    const long long ready = details.nIndexes();
    const long long inProgress = details.indexBuildsInProgress();
    if (ready < 0 || inProgress < 0 || ready + inProgress > NamespaceDetails::NIndexesMax) {
        return bad(std::to_string(ready) + " ready indexes and " + std::to_string(inProgress) +
                   " builds in progress (at most " + std::to_string(NamespaceDetails::NIndexesMax) + " in all)");
    }
    const long long total = ready + inProgress;
    if (total <= NamespaceDetails::NIndexesBase)
        return Status::OK();

    const Namespace owner(ns);
    if (!_ht || owner.size() + std::strlen("$extra") >= static_cast<std::size_t>(Namespace::MaxNsLen))
        return bad(std::to_string(total) + " indexes, but the name cannot have extra blocks");
    // The blocks are compared by address only: a damaged offset is never
    // followed.
    const auto* first = reinterpret_cast<const NamespaceDetails::Extra*>(_ht->get(Namespace(owner.extraName(0))));
    if (!first || reinterpret_cast<std::uintptr_t>(details.extra()) != reinterpret_cast<std::uintptr_t>(first))
        return bad(std::to_string(total) + " indexes, but no sound first extra block");
    if (total <= NamespaceDetails::NIndexesBase + NamespaceDetails::NIndexesExtra)
        return Status::OK();
    const auto* second = reinterpret_cast<const NamespaceDetails::Extra*>(_ht->get(Namespace(owner.extraName(1))));
    if (!second || first->nextOffset() != second->ofsFrom(&details))
        return bad(std::to_string(total) + " indexes, but no sound second extra block");
    return Status::OK();
}

void NamespaceIndex::kill_ns(StringData ns) {
    Lock::assertWriteLocked(ns);
    if (!_ht)
        return;
    const Namespace n(ns);
    _ht->kill(n);
    if (ns.size() > kLongestNameWithExtras)
        return;
    for (int i = 0; i <= 1; ++i) {
        try {
            _ht->kill(Namespace(n.extraName(i)));
        } catch (const DBException&) {
            LOG(3) << "caught exception in kill_ns";
        }
    }
}

template <typename Visit>
void NamespaceIndex::forEachUsedNode(Visit visit, NamespaceKeys* keys) const {
    if (!_ht)
        return;
    // The walk reads each node's hash and name through the view, which
    // faults where the file no longer reaches: a file cut short under its
    // view is refused first, naming it. Reading the whole file instead
    // would copy every byte of every node, which costs more than mapping
    // the pages a walk touches.
    std::uint64_t lengthNow = 0;
    const int error = _f.fileLengthNow(&lengthNow);
    if (error != 0 || lengthNow < _f.length()) {
        const std::string why = error != 0
            ? errnoWithDescription(error)
            : "the file is shorter than its mapped length " + std::to_string(_f.length());
        uassertFailed(kUnreadableFileCode, "cannot read namespace file " + path() + " at offset " +
                                               std::to_string(lengthNow) + ": " + why);
    }
    struct ViewWalk {
        const NamespaceHashTable* table;
        Visit* visit;
        bool stopped;
    } walk{_ht.get(), &visit, false};
    _ht->iterAll(
        [](const Namespace& key, StringData name, NamespaceDetails&, void* context) {
            auto* w = static_cast<ViewWalk*>(context);
            if (!w->stopped)
                w->stopped = !(*w->visit)(name, w->table->nodeOffsetOf(key));
        },
        &walk, keys);
}

bool NamespaceIndex::hasEntries(StringData besides) const {
    bool found = false;
    forEachUsedNode([&](StringData name, long long) {
        found = besides.empty() || name != besides;
        return !found;
    });
    return found;
}

void NamespaceIndex::getNamespaces(std::list<std::string>& tofill, bool onlyCollections, NamespaceKeys* keys) const {
    verify(onlyCollections);
    appendCollections(tofill, keys);
}

void NamespaceIndex::getNamespaces(std::vector<std::string>& tofill, bool onlyCollections, NamespaceKeys* keys) const {
    verify(onlyCollections);
    appendCollections(tofill, keys);
}

template <typename Names>
void NamespaceIndex::appendCollections(Names& tofill, NamespaceKeys* keys) const {
    // A vector takes room for a name from every node at once, so that the
    // names are not moved at each doubling into memory that is then all
    // written: the room that no name reaches is never touched.
    if constexpr (requires { tofill.reserve(std::size_t{}); }) {
        if (_ht)
            tofill.reserve(tofill.size() + static_cast<std::size_t>(std::max(_ht->nodeCount(), 0)));
    }
    std::vector<int> listedNodes;
    if (keys && _ht)
        listedNodes.reserve(static_cast<std::size_t>(std::max(_ht->nodeCount(), 0)));
    // A walk that lists a collection for one node in kDenseFraction fills
    // that room over the whole walk, at the rate it has met them so far.
    const std::size_t nodeCount = _ht ? static_cast<std::size_t>(std::max(_ht->nodeCount(), 0)) : 0;
    const std::size_t denseListing = nodeCount / NamespaceKeys::kDenseFraction;
    const std::size_t firstListed = tofill.size();
    const auto prefaultDenseListing = [&](long long nodeOffset) {
        if constexpr (requires { tofill.reserve(std::size_t{}); }) {
            const std::size_t walked = static_cast<std::size_t>(nodeOffset) / sizeof(NamespaceHashTableNode) + 1;
            constexpr std::size_t kEntryBytes = sizeof(typename Names::value_type);
            NamespaceKeys::prefaultExpectedOutput(tofill.data() + firstListed,
                                                  (tofill.size() - firstListed) * kEntryBytes,
                                                  (tofill.capacity() - firstListed) * kEntryBytes, walked, nodeCount);
            NamespaceKeys::prefaultExpectedOutput(listedNodes.data(), listedNodes.size() * sizeof(int),
                                                  listedNodes.capacity() * sizeof(int), walked, nodeCount);
        }
    };
    // A name that is the database's, a '.' and a collection part, shorter
    // than a name's room, is one that corruptNameReason accepts, when the
    // database's own name holds no '.': its first '.' is then the one after
    // the database. Every other name is judged in full.
    const std::string_view database(_database);
    const bool plainDatabase = !database.empty() && database.find('.') == std::string_view::npos;
    forEachUsedNode([&](StringData stored, long long nodeOffset) {
        const std::string_view name(stored.rawData(), stored.size());
        const bool databasePrefixed = plainDatabase && name.size() > database.size() + 1 &&
            name.size() < static_cast<std::size_t>(Namespace::MaxNsLen) && name[database.size()] == '.' &&
            std::memcmp(name.data(), database.data(), database.size()) == 0;
        if (!databasePrefixed) {
            const std::string reason = corruptNameReason(name, _database);
            if (!reason.empty()) {
                uassertFailed(kCorruptEntryCode, "corrupt namespace entry at offset " + std::to_string(nodeOffset) +
                                                     " of " + path() + ": " + reason);
            }
        }
        if (name.find('$') == std::string_view::npos || name == "local.oplog.$main") {
            tofill.emplace_back(name);
            if (keys)
                listedNodes.push_back(static_cast<int>(nodeOffset / static_cast<long long>(sizeof(NamespaceHashTableNode))));
            if (denseListing > 0 && tofill.size() - firstListed == denseListing)
                prefaultDenseListing(nodeOffset);
        }
        return true;
    }, keys);
    if (keys && _ht)
        keys->_listedNodes = std::move(listedNodes);
}

}  // namespace telvo
