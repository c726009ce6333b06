// Fuzz target: untrusted bytes as a donor shard's reply to the migrate
// thread's _migrateClone or _transferMods. Bytes that are not one valid
// document are no reply (the connection refuses them before the migration
// reads them); a valid one is read both ways the recipient reads a reply.
// A refusal is a FailedToParse status that names the donor; an accepted
// reply hands out documents that each carry an "_id", and a "size" that is
// the reply's number (0 when it is none). A crash, an over-read, undefined
// behaviour or a broken promise is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "telvo/bson/bsonobj.h"
#include "telvo/s/shard/migrate_recipient.h"

namespace {

using namespace telvo;

const std::string kDonor = "donor-shard/127.0.0.1:1";

void checkRefusal(const Status& status) {
    if (status.code() != ErrorCode::FailedToParse || status.reason().find(kDonor) == std::string::npos)
        std::abort();
}

void checkDocuments(const std::vector<BSONObj>& docs) {
    for (const BSONObj& doc : docs)
        if (doc.getField("_id").eoo())
            std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    telvo::fuzz::initLibrary();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::unique_ptr<char[]> bytes = telvo::fuzz::validDocument(data, size);
    if (!bytes)
        return 0;
    const BSONObj reply(bytes.get());

    const StatusWith<std::vector<BSONObj>> cloned = parseMigrateCloneReply(reply, kDonor);
    if (cloned.isOK())
        checkDocuments(cloned.getValue());
    else
        checkRefusal(cloned.getStatus());

    const StatusWith<TransferModsBatch> mods = parseTransferModsReply(reply, kDonor);
    if (!mods.isOK()) {
        checkRefusal(mods.getStatus());
        return 0;
    }
    checkDocuments(mods.getValue().deleted);
    checkDocuments(mods.getValue().reload);
    const BSONElement sizeField = reply.getField("size");
    if (mods.getValue().size != (sizeField.isNumber() ? sizeField.numberLong() : 0))
        std::abort();
    return 0;
}
