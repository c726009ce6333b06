// Fuzz target: untrusted bytes as a document of one of the config
// collections, as a config server's reply hands it to the catalog's typed
// records. The first byte picks the record (chunk, collection, database,
// shard, tag range, setting, change-log entry, config version, lock ping,
// lock, router); the rest must be one valid document. A record either
// refuses it with a message or holds what it said: it answers whether it is
// valid, what it writes is a valid document that reads again into the same
// bytes, and a copy writes the same. A crash, an over-read, an exception or
// undefined behaviour is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "telvo/bson/bson_validate.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/s/catalog/types/type_changelog.h"
#include "telvo/s/catalog/types/type_chunk.h"
#include "telvo/s/catalog/types/type_collection.h"
#include "telvo/s/catalog/types/type_config_version.h"
#include "telvo/s/catalog/types/type_database.h"
#include "telvo/s/catalog/types/type_lockpings.h"
#include "telvo/s/catalog/types/type_locks.h"
#include "telvo/s/catalog/types/type_settings.h"
#include "telvo/s/catalog/types/type_shard.h"
#include "telvo/s/catalog/types/type_tags.h"
#include "telvo/s/catalog/types/type_telvos.h"

namespace {

using namespace telvo;

void expectValidDocument(const BSONObj& obj) {
    if (!validateBSON(obj.bytes(), static_cast<std::size_t>(obj.objsize())).isOK())
        std::abort();
}

template <typename Record>
void fuzzRecord(const BSONObj& source) {
    Record record;
    std::string errMsg;
    if (!record.parseBSON(source, &errMsg))
        return;
    const bool valid = record.isValid(&errMsg);
    const BSONObj written = record.toBSON();
    expectValidDocument(written);
    Record again;
    if (!again.parseBSON(written, &errMsg) || !again.toBSON().binaryEqual(written) ||
        again.isValid(nullptr) != valid)
        std::abort();
    Record copy;
    record.cloneTo(&copy);
    if (!copy.toBSON().binaryEqual(written) || record.toString() != written.toString())
        std::abort();
}

using FuzzRecord = void (*)(const BSONObj&);
constexpr FuzzRecord kRecords[] = {
    fuzzRecord<ChunkType>,    fuzzRecord<CollectionType>, fuzzRecord<DatabaseType>,  fuzzRecord<ShardType>,
    fuzzRecord<TagsType>,     fuzzRecord<SettingsType>,   fuzzRecord<ChangelogType>, fuzzRecord<VersionType>,
    fuzzRecord<LockpingsType>, fuzzRecord<LocksType>,     fuzzRecord<TelvosType>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const std::unique_ptr<char[]> bytes = telvo::fuzz::validDocument(data + 1, size - 1);
    if (!bytes)
        return 0;
    kRecords[data[0] % std::size(kRecords)](telvo::BSONObj(bytes.get()));
    return 0;
}
