#include "telvo/db/structure/catalog/namespace_index.h"

#include <filesystem>
#include <system_error>

#include "telvo/db/d_concurrency.h"
#include "telvo/db/dur.h"
#include "telvo/db/dbexit.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/logger/log.h"
#include "telvo/util/assert_util.h"

namespace telvo {

namespace fs = std::filesystem;

namespace {

constexpr unsigned long long kNsFileGranularity = 1024 * 1024;
constexpr unsigned long long kMaxNsFileLength = 0x7fffffff;
// The exit code of a process that cannot use a namespace file.
constexpr int kExitFileSystem = 45;
// Names longer than this cannot have extra blocks.
constexpr std::size_t kLongestNameWithExtras = 120;

void appendCollection(const Namespace& key, NamespaceDetails& value, void* context) {
    (void)value;
    auto* tofill = static_cast<std::list<std::string>*>(context);
    const std::string name = key.toString();
    if (name.find('$') == std::string::npos || name == "local.oplog.$main")
        tofill->push_back(name);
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
        if (_f.open(pathString, true)) {
            len = _f.length();
            if (len % kNsFileGranularity != 0) {
                log() << "bad .ns file: " << pathString;
                uassertFailed(10079, "bad .ns file length, cannot open database");
            }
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
    NamespaceDetails* d = _ht->get(ns);
    if (d && d->isCapped())
        d->migrateOldCappedLayout();
    return d;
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

void NamespaceIndex::getNamespaces(std::list<std::string>& tofill, bool onlyCollections) const {
    verify(onlyCollections);
    if (!_ht)
        return;
    _ht->iterAll(appendCollection, &tofill);
}

}  // namespace telvo
