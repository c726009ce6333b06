// The rules an index spec must pass before an index is created, and how the
// data files' format version limits the index types.
#include "telvo/db/catalog/index_catalog.h"

#include <cstdio>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_descriptor.h"
#include "telvo/db/catalog/internal_queries.h"
#include "telvo/db/dur/dur.h"
#include "telvo/db/catalog/index_legacy.h"
#include "telvo/db/index_names.h"
#include "telvo/db/namespace_string.h"
#include "telvo/db/storage/data_file.h"
#include "telvo/db/storage/extent_manager.h"
#include "telvo/db/structure/catalog/index_details.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/logger/log.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

// The format minor version of data files admitted to every index type, and
// the one of files that know only the older types.
constexpr int kAllTypesMinorVersion = 6;
// upgradeMinorVersionIfNeeded accepts a first file of either version and only ever moves it from 5
// to 6; another value stops at its fassert.
constexpr int kOlderTypesMinorVersion = 5;

// An index namespace (collection namespace + ".$" + name) is stored in a
// 128-byte name with its terminator.
constexpr std::size_t kMaxIndexNamespaceBytes = 127;
// A key pattern document: an empty document is 5 bytes.
constexpr int kMaxKeyPatternBytes = 2048;
// A missing key and an explicit {} both end up at this size, so validateIndexSpec answers both
// with the same refusal.
constexpr int kEmptyDocumentBytes = 5;

Status cannotCreate(const std::string& reason) {
    return Status(ErrorCode::CannotCreateIndex, reason);
}

// Tells the caller that an equivalent index is there, as opposed to a conflict. From
// checkExistingIndexes the reason is the bare name in the requested spec: asking for "other" on a
// pattern already held by a_1 answers "other".
Status alreadyExists(const std::string& reason) {
    return Status(ErrorCode::IndexAlreadyExists, reason);
}

// The text after the first '.', empty when there is none.
StringData indexedCollectionPart(StringData ns) {
    // Only the first dot splits, since collection names may hold dots themselves:
    // "test.system.indexes" gives "system.indexes", while "test.a.system.indexes" gives
    // "a.system.indexes" and does not match the reserved name.
    const std::size_t dot = ns.find('.');
    return dot == StringData::npos ? StringData() : ns.substr(dot + 1);
}

// Empty parts are kept, so "a..b" yields "a", "", "b". Only the empty path yields no parts at all,
// which is how checkKeyFieldNames tells an empty name from an empty part.
std::vector<std::string> splitAtDots(const std::string& path) {
    std::vector<std::string> parts;
    if (path.empty())
        return parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = path.find('.', start);
        if (dot == std::string::npos) {
            // After a trailing dot start equals the length, and substr then gives an empty string
            // instead of throwing: "a." yields "a" and "".
            parts.push_back(path.substr(start));
            return parts;
        }
        parts.push_back(path.substr(start, dot - start));
        start = dot + 1;
    }
}

// The field names of a key pattern: no empty path or part, and "$" only for
// the parts of a database reference after the first part; "$**" with the
// value "text" indexes every field.
Status checkKeyFieldNames(const BSONObj& key) {
    BSONObjIterator it(key);
    while (it.hasMore()) {
        const BSONElement field = it.next();
        const std::string name = field.fieldName();
        const std::vector<std::string> parts = splitAtDots(name);
        if (parts.empty())
            return cannotCreate("Index key cannot be an empty field.");
        // Has to come before the loop over the parts, which would refuse the leading '$'. With
        // another value, such as 1, "$**" falls through to that loop and is refused.
        if (name == "$**" && field.type() == String && field.str() == "text")
            continue;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const std::string& part = parts[i];
            if (part.empty())
                return cannotCreate("Index key cannot contain an empty field.");
            if (part[0] != '$')
                continue;
            const bool dbRefField = part == "$db" || part == "$id" || part == "$ref";
            // Position and name both count: "a.$id" passes, "$id" alone fails because it is the
            // first part, and "a.$b" fails because of its name.
            if (i == 0 || !dbRefField) {
                return cannotCreate(std::string("Index key contains an illegal field name: ") +
                                    "field name starts with '$'.");
            }
        }
    }
    return Status::OK();
}

// The minor version of the database's first data file. A database without
// data files holds no index spec; it reads as the version new files get, so
// that reading never creates a file.
int firstFileMinorVersion(Database* database) {
    ExtentManager& em = database->getExtentManager();
    if (em.numFiles() == 0)
        return DataFileHeader::CurrentVersionMinor;
    return em.getFile(0)->header()->versionMinor;
}

// The rule that the same name or the same key pattern is taken already,
// among the finished indexes and the builds in progress.
Status checkExistingIndexes(const NamespaceDetails* details, const BSONObj& spec) {
    const std::string name = spec.getField("name").str();
    const BSONObj key = spec.getObjectField("key");

    // The name is looked up before the pattern, so a spec that takes one index's name and
    // another's pattern is answered by the name rule alone. A negative result means that no slot
    // has the name.
    const int sameName = details->_catalogFindIndexByName(name, true);
    if (sameName >= 0) {
        const IndexDetails& existing = details->idx(sameName);
        const BSONObj existingKey = existing.keyPattern();
        if (!existingKey.equal(key)) {
            return cannotCreate(std::string("Trying to create an index ") + "with same name " + name +
                                " with different key spec " + key.toString() + " vs existing spec " +
                                existingKey.toString());
        }
        // Same name, key and options is a repeat of the request, which callers can tell from a
        // real conflict by the error code. Any difference in the options turns it into a refusal.
        if (existing.hasSameOptions(spec))
            return alreadyExists(name);
        return cannotCreate("Index with name: " + name + " already exists with different options");
    }

    const int total = details->getTotalIndexCount();
    for (int i = 0; i < total; ++i) {
        const IndexDetails& existing = details->idx(i);
        // The comparison is by value, not by bytes, so { a: 1.0 } matches an existing { a: 1 }.
        // The first match decides the answer and ends the loop.
        if (!existing.keyPattern().equal(key))
            continue;
        LOG(2) << "index already exists with diff name " << name << ' ' << key.toString();
        if (existing.hasSameOptions(spec))
            return alreadyExists(name);
        return cannotCreate("Index with pattern: " + key.toString() + " already exists with different options");
    }
    return Status::OK();
}

}  // namespace

// The first rule that fails gives the answer, so the order is part of the behaviour. The
// collection is judged before the spec is read, and the name and key are checked before
// checkExistingIndexes, which reads both without testing them. Nothing in the catalog is changed,
// so a spec can be validated any number of times.
Status IndexCatalog::validateIndexSpec(const BSONObj& spec) const {
    const std::string& ns = _collection->ns();
    Database* database = _collection->getDatabase();

    if (indexedCollectionPart(ns) == "system.indexes")
        return cannotCreate("cannot create indexes on the system.indexes collection");
    if (ns == "local.oplog.rs" || ns == "local.oplog.$main")
        return cannotCreate("cannot create indexes on the oplog");
    if (ns == database->extentFreelistName())
        return alreadyExists("cannot index freelist");

    const BSONElement specNs = spec.getField("ns");
    // A 'ns' of another type is read as empty text, so { ns: 5 } gets the same refusal as a spec
    // without the field.
    const std::string specNsText = specNs.type() == String ? specNs.str() : std::string();
    if (specNsText.empty())
        return cannotCreate("the index spec needs a 'ns' field'");
    if (specNsText != ns)
        return cannotCreate("the index spec ns does not match");

    const BSONElement nameElement = spec.getField("name");
    if (nameElement.type() != String || nameElement.str().empty())
        return cannotCreate("no index name specified");
    // The catalog finds an index's slot by its name as a C text.
    if (nameElement.str().find('\0') != std::string::npos)
        return cannotCreate("index names cannot have embedded null characters");
    // The limit applies to the whole generated name, so a longer collection name leaves less room.
    // For "test.c" the prefix "test.c.$" takes 8 bytes: a name of 119 bytes makes 127 and passes,
    // one of 120 makes 128 and is refused.
    const std::string indexNamespace = specNsText + ".$" + nameElement.str();
    if (indexNamespace.size() > kMaxIndexNamespaceBytes) {
        return cannotCreate("namespace name generated from index name \"" + indexNamespace +
                            "\" is too long (127 byte max)");
    }

    const BSONObj key = spec.getObjectField("key");
    if (key.objsize() > kMaxKeyPatternBytes)
        return cannotCreate("index key pattern too large");
    if (key.objsize() <= kEmptyDocumentBytes)
        return cannotCreate("index key is empty");
    {
        // The values of a key pattern are directions or type names, so a nested document such as {
        // a: { b: 1 } } is refused whatever it holds.
        BSONObjIterator it(key);
        while (it.hasMore()) {
            if (it.next().isABSONObj())
                return cannotCreate("bad index key pattern " + key.toString());
        }
    }
    const Status fieldNames = checkKeyFieldNames(key);
    if (!fieldNames.isOK())
        return fieldNames;

    if (_collection->isCapped() && spec.getField("dropDups").trueValue()) {
        return cannotCreate(std::string("Cannot create an index with dropDups=true on a ") +
                            "capped collection, as capped collections do " + "not allow document removal.");
    }

    // Every member builds every index: the replica-set member object has
    // no setting that limits a member to the _id index, so no spec is
    // refused with "no indexes per repl".

    const Status existing = checkExistingIndexes(_details, spec);
    if (!existing.isOK())
        return existing;

    // Tested after the duplicates, so repeating an existing index on a full collection still
    // answers that it exists. The comparison is made before the new index is added: with one slot
    // left the spec passes, and at the limit it is refused.
    if (numIndexesTotal() >= kMaxNumIndexes) {
        const std::string message =
            "add index fails, too many indexes for " + ns + " key:" + key.toString();
        log() << message;
        return cannotCreate(message);
    }

    return checkIndexTypeCanBeCreated(key);
}

// Looks only at the type name; the format version of the data files is the business of
// upgradeMinorVersionIfNeeded. A pattern with an empty plugin name passes without a lookup.
Status IndexCatalog::checkIndexTypeCanBeCreated(const BSONObj& keyPattern) {
    const std::string pluginName = IndexTypeNames::pluginNameFor(keyPattern);
    if (!pluginName.empty() && !IndexTypeNames::isKnownType(pluginName))
        return cannotCreate("Unknown index plugin '" + pluginName + "' " + "in index " + keyPattern.toString());
    return Status::OK();
}

// Rebuilds the spec in a fixed order: v, unique when true, key, name, then the other fields in the
// order they came. The spec's own _id is dropped. A bad version is thrown as an exception, not
// returned as a Status as the validation does.
BSONObj IndexCatalog::normalizeIndexSpec(const BSONObj& original) {
    // Comes first so that the steps below work on the adjusted spec and put its fields in the
    // canonical order too.
    const BSONObj spec = adjustSpecForType(original);

    int version = 1;
    const BSONElement v = spec.getField("v");
    if (!v.eoo()) {
        const double value = v.checkedNumber();
        // The double is compared before the cast. After it, 0.5 would have become 0 and passed as
        // a valid version. A value that is not a number never gets here, because checkedNumber
        // throws.
        if (value != 0 && value != 1) {
            char text[64];
            std::snprintf(text, sizeof(text), "%g", value);
            uassertFailed(14803,
                          std::string("this version of telvod cannot build new indexes of version number ") +
                              text);
        }
        version = static_cast<int>(value);
    }

    const BSONObj key = normalizeKeyPattern(spec.getObjectField("key"));

    BSONObjBuilder b;
    b.append("v", version);
    // Only a true value leaves a trace: unique: 1 becomes true, and unique: false gives the same
    // result as no field.
    if (spec.getField("unique").trueValue())
        b.append("unique", true);
    b.append("key", key);
    // Tests the normalized key, so { _id: true } and { _id: -1 } are both named as the _id index,
    // whatever name the spec gave.
    if (IndexDescriptor::isIdPattern(key))
        b.append("name", kIdIndexName);
    else
        b.appendAs(spec.getField("name"), "name");

    BSONObjIterator it(spec);
    while (it.hasMore()) {
        const BSONElement e = it.next();
        const StringData field = e.fieldName();
        // These fields were written above or are meant to be dropped; copying them here would put
        // duplicates in the document.
        if (field == "_id" || field == "v" || field == "unique" || field == "key" || field == "name")
            continue;
        b.append(e);
    }
    return b.obj();
}

BSONObj IndexCatalog::normalizeKeyPattern(const BSONObj& keyPattern) {
    // Built on the first call and never deleted, so the pattern stays valid until the process
    // ends, even for code that runs during static destruction.
    static const BSONObj* const idPattern = [] {
        BSONObjBuilder b;
        b.append("_id", 1);
        return new BSONObj(b.obj());
    }();
    if (IndexDescriptor::isIdPattern(keyPattern))
        return *idPattern;
    // Catches { _id: true }. Other single-field patterns on _id, such as { _id: "hashed" }, are
    // real index types and stay as they are.
    if (keyPattern.nFields() == 1) {
        const BSONElement only = keyPattern.firstElement();
        if (StringData(only.fieldName()) == "_id" && only.type() == Bool)
            return *idPattern;
    }
    return keyPattern;
}

// The version belongs to the whole database, so the indexes of all its collections are examined,
// not only this collection's. The scan reads the current database, so the caller must have its
// context open under the lock. The new type's name serves only the refusal text.
Status IndexCatalog::upgradeMinorVersionIfNeeded(const std::string& newPluginName) {
    Database* database = _collection->getDatabase();
    const int minor = firstFileMinorVersion(database);
    if (minor == kAllTypesMinorVersion)
        return Status::OK();
    fassert(16737, minor == kOlderTypesMinorVersion);

    std::unique_ptr<Runner> runner = internalQueries().collectionScan(database->indexesName(), 1);
    BSONObj index;
    Runner::RunnerState state;
    while ((state = runner->getNext(&index, nullptr)) == Runner::RUNNER_ADVANCED) {
        const std::string pluginName = IndexTypeNames::pluginNameFor(index.getObjectField("key"));
        // At version 5 overridesIndexType treats an index of a newer type as ascending. Raising
        // the version would make the same index count as its named type, so one such spec blocks
        // the upgrade, and returning here leaves the header untouched.
        if (!IndexTypeNames::isOlderFormatType(pluginName)) {
            return cannotCreate("Found pre-existing index " + index.toString() + " with invalid type '" +
                                pluginName + "'. " + "Disallowing creation of new index type '" + newPluginName +
                                "'. See " + "http://dochub.telvo.org/core/index-type-changes");
        }
    }
    if (state != Runner::RUNNER_EOF)
        warning() << "Internal error while reading system.indexes collection";

    ExtentManager& em = database->getExtentManager();
    // firstFileMinorVersion also answers for a database without files, so this point can be
    // reached with no header to raise.
    if (em.numFiles() == 0)
        return Status::OK();
    DataFileHeader* header = em.getFile(0)->header();
    *static_cast<int*>(getDur().writingPtr(&header->versionMinor, sizeof(header->versionMinor))) =
        kAllTypesMinorVersion;
    return Status::OK();
}

// True means that the index is to be treated as ascending despite the type its key names. With {
// t: "2dsphere" } the answer is true at version 5 and false at version 6. An unknown type is
// overridden with a log line at version 5, but throws at version 6.
bool IndexCatalog::overridesIndexType(const BSONObj& keyPattern) {
    const std::string pluginName = IndexTypeNames::pluginNameFor(keyPattern);
    const bool known = IndexTypeNames::isKnownType(pluginName);

    if (firstFileMinorVersion(_collection->getDatabase()) == kAllTypesMinorVersion) {
        uassert(17197,
                "Invalid index type '" + pluginName + "' " + "in index " + keyPattern.toString(),
                known);
        return false;
    }

    if (!known) {
        log() << "warning: can't find plugin [" << pluginName << "]";
        return true;
    }
    if (!IndexTypeNames::isOlderFormatType(pluginName)) {
        warning() << "Treating index " << keyPattern.toString() << " as ascending since "
                  << "it was created before 2.4 and '" << pluginName << "' "
                  << "was not a valid type at that time.";
        return true;
    }
    return false;
}

}  // namespace telvo
