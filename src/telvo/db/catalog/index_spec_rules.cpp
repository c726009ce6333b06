// The rules an index spec must pass before an index is created, and how the
// data files' format version limits the index types.
#include "telvo/db/catalog/index_catalog.h"

#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/index_names.h"
#include "telvo/db/storage/data_file.h"
#include "telvo/db/storage/extent_manager.h"
#include "telvo/logger/log.h"
#include "telvo/util/assert_util.h"

namespace telvo {

namespace {

// The format minor version of data files admitted to every index type.
constexpr int kAllTypesMinorVersion = 6;

// The minor version of the database's first data file. A database without
// data files holds no index spec; it reads as the version new files get, so
// that reading never creates a file.
int firstFileMinorVersion(Database* database) {
    ExtentManager& em = database->getExtentManager();
    if (em.numFiles() == 0)
        return DataFileHeader::CurrentVersionMinor;
    return em.getFile(0)->header()->versionMinor;
}

}  // namespace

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
