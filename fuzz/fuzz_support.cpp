/*
 * Shared support for the fuzz targets: it readies the library once per process, hands out scratch
 * directories and exact-size copies of valid documents, and builds, patches and checks a small
 * on-disk database. A base database is written through the storage code, closed, and read back
 * into memory as a namespace file and a data file. Input bytes are then decoded as patches over a
 * copy of that base, and the result is written to a cleared directory that the global dbpath is
 * pointed at. None of the database functions sets the library up, so initLibrary has to run before
 * them.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <unordered_set>

#include "telvo/bson/bson_validate.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/auth/authorization_manager.h"
#include "telvo/db/auth/authorization_manager_global.h"
#include "telvo/db/auth/authz_manager_external_state_mock.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/database_holder.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/db/structure/catalog/namespace_index.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/storage/data_file.h"
#include "telvo/db/storage/extent_manager.h"
#include "telvo/db/storage/record.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/foundation/initializer.h"
#include "telvo/logger/log_manager.h"
#include "telvo/logger/message_log_domain.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/util/file_allocator.h"

namespace telvo::fuzz {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kNsFileBytes = 1024 * 1024;
constexpr std::size_t kPageBytes = 4096;
// One selector byte, four offset bytes and two length bytes; encodePatches and applyPatches must
// agree on this layout.
constexpr std::size_t kPatchHeaderBytes = 7;
constexpr int kDocumentsPerCollection = 3;
// The file numbers an allocation's walk over a deleted list accepts end
// below this.
constexpr int kMaxAllocatableFileNumber = 100000;
// No deleted list of the small database, however patched, holds more
// records than this without looping.
constexpr std::size_t kMaxDeletedListLinks = 1 << 16;

// The documents differ in size as well as in value: the third is _id 3, n 9 and a string of 15
// characters.
void insertDocuments(Collection* collection) {
    for (int i = 1; i <= kDocumentsPerCollection; ++i) {
        BSONObjBuilder document;
        document.append("_id", i);
        document.append("n", i * i);
        document.append("s", std::string(static_cast<std::size_t>(i) * 5, 'x'));
        const StatusWith<DiskLoc> inserted = collection->insertDocument(document.obj(), false);
        if (!inserted.isOK())
            throw std::runtime_error("insert failed: " + inserted.getStatus().toString());
    }
}

// Builds three differently shaped collections, so that patches can land on an ordinary one with a
// second index, one without an automatic _id index, and a capped one. The write context lasts
// until the function returns.
void makeCollections() {
    const std::string db = kSmallDatabaseName;
    Client::WriteContext context(db + ".withid");
    Database* database = context.ctx().db();

    Collection* withId = database->createCollection(db + ".withid");
    insertDocuments(withId);
    BSONObjBuilder key;
    key.append("n", 1);
    BSONObjBuilder spec;
    spec.append("ns", db + ".withid");
    spec.append("key", key.obj());
    spec.append("name", "n_1");
    const Status indexed = withId->getIndexCatalog()->createIndex(spec.obj(), false, false);
    if (!indexed.isOK())
        throw std::runtime_error("index build failed: " + indexed.toString());

    BSONObjBuilder noIdOptions;
    noIdOptions.appendBool("autoIndexId", false);
    const BSONObj noId = noIdOptions.obj();
    insertDocuments(database->createCollection(db + ".noid", false, &noId));

    BSONObjBuilder cappedOptions;
    cappedOptions.appendBool("capped", true);
    cappedOptions.append("size", 8192);
    const BSONObj capped = cappedOptions.obj();
    insertDocuments(database->createCollection(db + ".capped", true, &capped));
}

// Accepts a link that ends a list or names a file number below the limit, so 99999 passes and
// 100000 does not. The offset is tested first, so a negative one is refused even where the link
// would count as null.
bool linkPassesAllocationCheck(const DiskLoc& link) {
    if (link.getOfs() < 0)
        return false;
    return link.isNull() || (link.a() >= DiskLoc::NullFileNumber && link.a() < kMaxAllocatableFileNumber);
}

// The list from head passes: every link up to its end, or up to the first
// record met twice.
bool deletedListPasses(const ExtentManager& extents, DiskLoc link) {
    std::unordered_set<unsigned long long> met;
    for (;;) {
        if (!linkPassesAllocationCheck(link))
            return false;
        if (link.isNull())
            return true;
        // File number and offset packed into one value, the file number in the high half: file 1,
        // offset 0x2000 gives 0x100002000. The casts to unsigned keep a sign from spreading into
        // the other half.
        const unsigned long long key =
            static_cast<unsigned long long>(static_cast<unsigned>(link.a())) << 32 |
            static_cast<unsigned>(link.getOfs());
        // A loop passes, because each record on it has already been checked and going round again
        // would show nothing new.
        if (!met.insert(key).second)
            return true;
        if (met.size() > kMaxDeletedListLinks)
            return false;
        // The link may hold patched bytes, so the extent manager must vouch for the whole record
        // header before its next link is read.
        const StatusWith<const char*> bytes = extents.checkedBytesAt(link, sizeof(DeletedRecord));
        if (!bytes.isOK())
            return false;
        link = reinterpret_cast<const DeletedRecord*>(bytes.getValue())->nextDeleted();
    }
}

}  // namespace

// Opens the database under the current dbpath and walks the deleted lists of its namespaces and of
// their indexes. False means that a list failed or that the database could not be read far enough
// to tell.
bool deletedListsPassAllocationCheck(const std::string& db) {
    try {
        Client::ReadContext context(db);
        Database* database = context.ctx().db();
        NamespaceIndex& namespaces = database->namespaceIndex();
        const ExtentManager& extents = database->getExtentManager();
        const auto listsPass = [&](const std::string& ns) {
            // A capped namespace allocates from its chain of free records
            // without that check.
            const NamespaceDetails* details = namespaces.details(ns);
            if (!details || details->isCapped())
                return true;
            for (int bucket = 0; bucket < Buckets; ++bucket) {
                if (!deletedListPasses(extents, details->deletedListEntry(bucket)))
                    return false;
            }
            return true;
        };
        std::vector<std::string> collections;
        namespaces.getNamespaces(collections);
        for (const std::string& ns : collections) {
            if (!listsPass(ns))
                return false;
            const Collection* collection = database->getCollection(ns);
            if (!collection)
                continue;
            auto indexes = collection->getIndexCatalog()->getIndexIterator(true);
            while (indexes.more()) {
                // An index keeps its records in a namespace of its own, with its own deleted
                // lists.
                if (!listsPass(indexes.next()->indexNamespace()))
                    return false;
            }
        }
        return true;
    } catch (const DBException&) {
        return false;
    } catch (const std::filesystem::filesystem_error&) {
        return false;
    }
}

// Closing needs the global write lock. A database exception is swallowed, so a caller cannot tell
// from here whether the close succeeded.
void closeDatabases(const std::string& path) {
    try {
        Lock::GlobalWrite lk;
        BSONObjBuilder closed;
        globalDatabaseHolder().closeAll(path, closed, true);
    } catch (const DBException&) {
    }
}

void runStartupInitializers() {
    static bool done = false;
    if (done)
        return;
    // Set before the run, so a run that throws is not tried again by a later call.
    done = true;
    // The graph runs each initializer once; a second run would install the
    // hooks again, which their slots refuse.
    const Status status = runGlobalInitializers({"telvo_fuzz"}, {});
    if (!status.isOK())
        throw std::runtime_error("start-up initializers failed: " + status.toString());
}

void initLibrary() {
    static bool done = false;
    if (done)
        return;
    done = true;
    // As the tool does: the authorization manager first, then the
    // initializers, whose log set-up the fuzz run then quiets.
    setGlobalAuthorizationManager(
        new AuthorizationManager(std::make_unique<AuthzManagerExternalStateMock>()));
    runStartupInitializers();
    if (!std::getenv("TELVO_FUZZ_LOG"))
        logger::globalLogDomain()->clearAppenders();
    Client::initThread("fuzz");
    // These settings shape the files of databases created later, so they are set before any
    // database is opened: no journal, small files, no preallocation and a namespace file of 1 MiB.
    storageGlobalParams.dur = false;
    storageGlobalParams.smallfiles = true;
    storageGlobalParams.preallocDataFiles = false;
    storageGlobalParams.lenForNewNsFiles = kNsFileBytes;
    FileAllocator::get()->start();
}

ScratchDir::ScratchDir(const std::string& label) {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec)
        base = "/tmp";
    // The process id keeps parallel runs apart. Within one process two live directories need
    // different labels, since the second would delete the first one's contents.
    _path = base / ("telvo-fuzz-" + label + "-" + std::to_string(::getpid()));
    fs::remove_all(_path, ec);
    // Unlike the removal before it, this call throws on failure, so a constructed object has a
    // directory to work in.
    fs::create_directories(_path);
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(_path, ignored);
}

// Empties the directory but keeps it, so paths taken from it stay usable.
void ScratchDir::clear() const {
    for (const auto& entry : fs::directory_iterator(_path))
        fs::remove_all(entry.path());
}

// Returns null unless the bytes validate. The caller owns the copy, and whatever points into it
// must not outlive it.
std::unique_ptr<char[]> validDocument(const std::uint8_t* data, std::size_t size) {
    std::unique_ptr<char[]> bytes(new char[size ? size : 1]);
    if (size)
        std::memcpy(bytes.get(), data, size);
    if (!validateBSON(bytes.get(), size).isOK())
        return nullptr;
    return bytes;
}

std::string readWholeFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeWholeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

SmallDatabase writeSmallDatabase(const fs::path& dir) {
    const std::string savedPath = storageGlobalParams.dbpath;
    storageGlobalParams.dbpath = dir.string();
    makeCollections();
    {
        // The files are read only after this close. The write context of makeCollections has ended
        // by now, so the global lock is not requested while it is held.
        Lock::GlobalWrite lk;
        BSONObjBuilder closed;
        globalDatabaseHolder().closeAll(dir.string(), closed, true);
    }
    storageGlobalParams.dbpath = savedPath;

    const std::string db = kSmallDatabaseName;
    SmallDatabase files{readWholeFile(dir / (db + ".ns")), readWholeFile(dir / (db + ".0"))};
    // The full length is kept before the tail is trimmed, so that writeTo can restore it.
    files.dataFileLength = files.dataFile.size();
    DiskLoc unused;
    std::memcpy(&unused, files.dataFile.data() + offsetof(DataFileHeader, unused), sizeof(unused));
    const std::size_t used = static_cast<std::size_t>(unused.getOfs());
    // Keeps the used part, rounded up to a whole page: 10000 used bytes leave 12288. This makes
    // the copy per input smaller.
    files.dataFile.resize((used + kPageBytes - 1) / kPageBytes * kPageBytes);
    return files;
}

std::string encodePatches(const std::vector<Patch>& patches) {
    std::string out;
    for (const Patch& patch : patches) {
        const std::size_t length = patch.bytes.size();
        // Offset and length are written low byte first, whatever the host's byte order.
        const unsigned char header[kPatchHeaderBytes] = {
            patch.selector,
            static_cast<unsigned char>(patch.offset),
            static_cast<unsigned char>(patch.offset >> 8),
            static_cast<unsigned char>(patch.offset >> 16),
            static_cast<unsigned char>(patch.offset >> 24),
            static_cast<unsigned char>(length),
            static_cast<unsigned char>(length >> 8),
        };
        out.append(reinterpret_cast<const char*>(header), sizeof(header));
        out += patch.bytes;
    }
    return out;
}

// Applies the patches in order, each seeing the effect of those before it. Any input decodes: a
// tail shorter than a header is ignored, and a length beyond the input is clipped to what remains.
void applyPatches(const std::uint8_t* data, std::size_t size, SmallDatabase* files) {
    std::size_t at = 0;
    while (size - at >= kPatchHeaderBytes) {
        const std::uint8_t* header = data + at;
        at += kPatchHeaderBytes;
        std::string& file = (header[0] & 1) ? files->dataFile : files->nsFile;
        const bool cut = header[0] & 2;
        const std::uint32_t offset = header[1] | header[2] << 8 | header[3] << 16 |
            static_cast<std::uint32_t>(header[4]) << 24;
        const std::size_t length = header[5] | header[6] << 8;
        const std::size_t available = std::min(length, size - at);
        // A cut can leave a file empty, and the remainder below would then divide by zero. The
        // patch's bytes are still skipped, so the next header is found.
        if (file.empty()) {
            at += available;
            continue;
        }
        // The offset wraps and the copy stops at the file's end. With a 100-byte file, offset 250
        // and 80 bytes, 50 bytes land at 50, yet all 80 are consumed.
        const std::size_t start = offset % file.size();
        const std::size_t copied = std::min(available, file.size() - start);
        std::memcpy(file.data() + start, data + at, copied);
        at += available;
        // A cut ends the file just after the patched bytes. For the data file the recorded length
        // follows, or writeTo would stretch it back to its old size.
        if (cut) {
            file.resize(start + copied);
            if (&file == &files->dataFile)
                files->dataFileLength = file.size();
        }
    }
}

void SmallDatabase::writeTo(const fs::path& dir) const {
    const std::string db = kSmallDatabaseName;
    writeWholeFile(dir / (db + ".ns"), nsFile);
    const fs::path dataPath = dir / (db + ".0");
    writeWholeFile(dataPath, dataFile);
    // Extending the file brings the trimmed tail back as zeros without holding it in memory.
    if (dataFileLength > dataFile.size())
        fs::resize_file(dataPath, dataFileLength);
}

// Patches a copy, so base stays the same for the next input. Databases open on the directory must
// be closed first, because its files are deleted here. The dbpath stays pointed at the directory
// afterwards.
void installPatchedDatabase(const SmallDatabase& base, const std::uint8_t* data, std::size_t size,
                            const ScratchDir& dir) {
    dir.clear();
    SmallDatabase files = base;
    applyPatches(data, size, &files);
    files.writeTo(dir.path());
    storageGlobalParams.dbpath = dir.path().string();
}

}  // namespace telvo::fuzz
