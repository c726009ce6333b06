// telvo_make_datadir: makes a data directory through the database library,
// for the demonstration of the upgrade check and for the end-to-end tests.
//
//   telvo_make_datadir [--directoryperdb] [--user DB USER DIGEST] DIR [NS[:noid] ...]
//
// --user stores a user of database DB in "admin.system.users", in the
// stored form a data server keeps (schema version 3, which the version
// document of "admin.system.version" records), with the challenge-response
// password digest DIGEST and the readWrite role on DB. The digest stands
// for the password: this is test support, and only tests pass it.
// Each NS ("<database>.<collection>") becomes a collection holding a few
// documents; ":noid" makes it without an _id index. Without namespaces a
// small demo set is made, one collection of it without an _id index. The
// program takes the directory's lock file while it works and ends through
// the orderly exit, so the directory is left as a server would leave it.

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/auth/authorization_manager.h"
#include "telvo/db/auth/authorization_manager_global.h"
#include "telvo/db/auth/authz_constants.h"
#include "telvo/db/auth/authz_manager_external_state_mock.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/ops/dbdirectclient.h"
#include "telvo/db/storage/dbexit.h"
#include "telvo/db/storage/lock_file.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/util/file_allocator.h"

namespace telvo {
namespace {

constexpr const char* kNoIdIndexSuffix = ":noid";

const std::vector<std::string> kDemoNamespaces = {
    "sales.orders", "sales.customers", "inventory.items", "inventory.archive:noid",
};

struct CollectionSpec {
    std::string ns;
    bool idIndex = true;
};

CollectionSpec parseSpec(const std::string& text) {
    const std::string suffix = kNoIdIndexSuffix;
    if (text.size() > suffix.size() && text.ends_with(suffix))
        return {text.substr(0, text.size() - suffix.size()), false};
    return {text, true};
}

constexpr int kDocumentsPerCollection = 3;

// The collection is made as a server makes it, with its first extent, its
// catalog entry and (unless asked not to) its _id index, and gets a few
// documents through the collection's insert path.
Status makeCollection(const CollectionSpec& spec) {
    Client::WriteContext context(spec.ns);
    Database* database = context.ctx().db();
    if (database->getCollection(spec.ns))
        return Status(ErrorCode::BadValue, "collection exists already: " + spec.ns);

    BSONObjBuilder options;
    if (!spec.idIndex)
        options.appendBool("autoIndexId", false);
    const BSONObj optionsObj = options.obj();
    Collection* collection = database->createCollection(spec.ns, false, &optionsObj);
    for (int i = 1; i <= kDocumentsPerCollection; ++i) {
        BSONObjBuilder document;
        document.append("_id", i);
        document.append("n", i * i);
        const StatusWith<DiskLoc> inserted = collection->insertDocument(document.obj(), false);
        if (!inserted.isOK())
            return inserted.getStatus();
    }
    return Status::OK();
}

struct UserSpec {
    std::string db;
    std::string user;
    std::string passwordDigest;
};

// The user's document and the version document go in through the
// in-process client, so that the catalog checks the user document and
// gives "admin.system.users" its unique index, as it does on a server.
Status storeUser(const UserSpec& spec) {
    DBDirectClient client(DirectPrivilege::kInternal);
    BSONObjBuilder version;
    version.appendElements(authz::versionDocQuery);
    version.append(authz::versionFieldName, 3);
    client.insert(authz::versionNs.ns().toString(), version.obj());

    BSONObjBuilder user;
    user.append("_id", spec.db + "." + spec.user);
    user.append(authz::userNameFieldName, spec.user);
    user.append(authz::userDbFieldName, spec.db);
    BSONObjBuilder credentials(user.subobjStart("credentials"));
    credentials.append("TELVODB-CR", spec.passwordDigest);
    credentials.done();
    BSONArrayBuilder roles(user.subarrayStart("roles"));
    BSONObjBuilder role(roles.subobjStart());
    role.append(authz::roleNameFieldName, "readWrite");
    role.append(authz::roleDbFieldName, spec.db);
    role.done();
    roles.done();
    client.insert(authz::usersNs.ns().toString(), user.obj());

    const std::string error = client.getLastError();
    if (!error.empty())
        return Status(ErrorCode::BadValue, "storing the user failed: " + error);
    return Status::OK();
}

int usage() {
    std::cerr << "usage: telvo_make_datadir [--directoryperdb] [--user DB USER DIGEST] DIR [NS[:noid] ...]"
              << std::endl;
    return 2;
}

int makeDataDirectory(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args.front() == "--directoryperdb") {
        storageGlobalParams.directoryperdb = true;
        args.erase(args.begin());
    }
    std::optional<UserSpec> userSpec;
    if (!args.empty() && args.front() == "--user") {
        if (args.size() < 4)
            return usage();
        userSpec = UserSpec{args[1], args[2], args[3]};
        args.erase(args.begin(), args.begin() + 4);
    }
    if (args.empty())
        return usage();
    const std::string directory = args.front();
    std::vector<std::string> specs(args.begin() + 1, args.end());
    if (specs.empty())
        specs = kDemoNamespaces;

    std::filesystem::create_directories(directory);
    storageGlobalParams.dbpath = directory;
    storageGlobalParams.dur = false;

    setGlobalAuthorizationManager(
        new AuthorizationManager(std::make_unique<AuthzManagerExternalStateMock>()));
    Client::initThread("makedatadir");
    lockDataDirectory(false);
    FileAllocator::get()->start();

    int result = 0;
    try {
        Status status = userSpec ? storeUser(*userSpec) : Status::OK();
        for (std::size_t i = 0; status.isOK() && i < specs.size(); ++i)
            status = makeCollection(parseSpec(specs[i]));
        if (!status.isOK()) {
            std::cerr << "error: " << status.toString() << std::endl;
            result = 1;
        }
    } catch (const DBException& e) {
        std::cerr << "error: " << e.toString() << std::endl;
        result = 1;
    }
    dbexit(result);
    return result;
}

}  // namespace
}  // namespace telvo

int main(int argc, char** argv) {
    try {
        return telvo::makeDataDirectory(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << std::endl;
        return 1;
    }
}
