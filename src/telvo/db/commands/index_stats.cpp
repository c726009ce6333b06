// indexStats: the experimental command that walks one B-tree index of a
// collection and reports how its buckets are filled (see btree_inspector.h).
// It exists only in a process started with enableExperimentalIndexStatsCmd;
// it runs under the database's read lock and holds it for the whole walk.
// The index's catalog slot and specification are read from the data files
// and checked like the buckets: damage is an error naming the file.
#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/commands/btree_inspector.h"
#include "telvo/db/commands/collection_read_command.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/storage/extent_manager.h"
#include "telvo/db/structure/catalog/index_details.h"
#include "telvo/db/structure/catalog/namespace_details.h"
#include "telvo/db/structure/catalog/namespace_index.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/global_initializer_registerer.h"
#include "telvo/logger/log.h"
#include "telvo/util/options/server_options.h"

namespace telvo {
namespace {

struct IndexStatsParams {
    std::string indexName;
    // A path from the root downward, one number for each level: [0, 4] names the root and then its
    // fifth child.
    std::vector<int> expandNodes;
};

// A number's value as a 32-bit integer: a double truncated toward zero, a
// 64-bit integer by its low 32 bits.
int indexStatsInt32(const BSONElement& e) {
    // 2.9 gives 2 and -1.5 gives -1. The step through long long does the truncation, and the cast
    // to int then narrows the result.
    if (e.type() == NumberDouble)
        return static_cast<int>(static_cast<long long>(e.numberDouble()));
    // 4294967297, which is 2^32 + 1, gives 1.
    if (e.type() == NumberLong)
        return static_cast<int>(static_cast<std::uint32_t>(e.numberLong()));
    return e.numberInt();
}

// The index version of a specification's "v".
int indexSpecVersion(const BSONObj& spec) {
    const BSONElement v = spec.getField("v");
    // A 32-bit value is passed on unchecked; runInternal() refuses versions for which no inspector
    // exists.
    if (v.type() == NumberInt)
        return v.numberInt();
    // For these types only a value that converts to 0 is accepted: 0.0 and 0.9 give version 0,
    // while 1.0 raises 14802.
    if (v.type() == NumberDouble || v.type() == NumberLong) {
        const int version = indexStatsInt32(v);
        uassert(14802, "index v field should be Integer type", version == 0);
        return 0;
    }
    // A missing v, or one that is not a number, also means version 0.
    return 0;
}

bool isIdKeyPattern(const BSONObj& keyPattern) {
    // A compound key such as {_id: 1, a: 1} is not the _id index, even though it starts with that
    // field.
    if (keyPattern.nFields() != 1)
        return false;
    const BSONElement field = keyPattern.firstElement();
    if (std::string(field.fieldName()) != "_id" || !field.isNumber())
        return false;
    // Compared after conversion, so {_id: 1.0} and {_id: -1} both qualify.
    const int direction = indexStatsInt32(field);
    return direction == 1 || direction == -1;
}

std::string indexSpecStringField(const BSONObj& obj, StringData name) {
    const BSONElement e = obj.getField(name);
    // A missing field or one of another type reads as an empty string instead of raising an error.
    return e.type() == String ? e.str() : std::string();
}

// run() checks the arguments and looks up the collection; runInternal() finds the index, describes
// it and has the inspector walk it. Expected failures come back as false with errmsg, while damage
// in the data files is raised as an exception.
class IndexStatsCmd final : public CollectionReadCommand {
public:
    IndexStatsCmd() : CollectionReadCommand("indexStats", ActionType::indexStats) {}

    void help(std::ostream& help) const override {
        help << "EXPERIMENTAL (UNSUPPORTED). "
             << "Provides detailed and aggregate information and statistics for a btree. "
             << "The entire btree is walked on every call. This command takes a read lock, "
             << "requires the entire btree storage to be paged-in and will be slow on large "
             << "indexes. Requires an index name in {index: '_name'}. Accepts and optional array "
             << "of the nodes to be expanded, {expandNodes: [...]}. "
             << "For example, {indexStats: 'collection', index: '_id', expandNodes: [0, 4]} "
             << "aggregates statistics for the _id index for 'collection' and expands root "
             << "and the fifth child of root.";
    }

    bool run(const std::string& dbname, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder& result,
             bool) override {
        const BSONElement first = cmdObj.firstElement();
        const std::string ns = dbname + "." + (first.type() == String ? first.str() : std::string());
        Database* const db = &commandDatabase();
        if (!serverGlobalParams.quiet)
            log() << "CMD: indexStats " << ns;
        NamespaceDetails* const details = db->namespaceIndex().details(ns);
        if (!details) {
            errmsg = "ns not found";
            return false;
        }

        IndexStatsParams params;
        const BSONElement indexElement = cmdObj.getField("index");
        if (indexElement.type() != String) {
            errmsg = "an index name is required, use {index: \"indexname\"}";
            return false;
        }
        params.indexName = indexElement.str();
        const BSONElement expand = cmdObj.getField("expandNodes");
        // expandNodes may be left out, and the list then stays empty. One element that is not a
        // number refuses the whole request.
        if (!expand.eoo()) {
            if (expand.type() != Array) {
                errmsg = "expandNodes must be an array of numbers";
                return false;
            }
            for (BSONObjIterator it(expand.embeddedObject()); it.hasMore();) {
                const BSONElement node = it.next();
                if (!node.isNumber()) {
                    errmsg = "expandNodes must be an array of numbers";
                    return false;
                }
                params.expandNodes.push_back(indexStatsInt32(node));
            }
        }

        // runInternal() writes into a builder of its own because it can still fail after appending
        // the index's description; the reply then receives errmsg but no half-finished statistics.
        BSONObjBuilder inner(512);
        if (!runInternal(db, details, params, errmsg, inner))
            return false;
        result.appendElements(inner.obj());
        return true;
    }

private:
    static bool runInternal(Database* db, NamespaceDetails* details, const IndexStatsParams& params,
                            std::string& errmsg, BSONObjBuilder& output) {
        const int readyIndexes = details->nIndexes();
        // The count comes from the data file and bounds the loop below, so a damaged value has to
        // be stopped before it leads past the catalog's index slots.
        uassert(static_cast<int>(ErrorCode::InvalidLength),
                "damaged catalog entry: an index count of " + std::to_string(readyIndexes),
                readyIndexes >= 0 && readyIndexes <= NamespaceDetails::NIndexesMax);
        const IndexDetails* found = nullptr;
        BSONObj foundSpec;
        // Goes on after a match, so every specification is checked, and damage in one of them
        // fails the command even when another index was asked for.
        for (int i = 0; i < readyIndexes; ++i) {
            const IndexDetails& index = details->idx(i);
            const StatusWith<BSONObj> spec = db->getExtentManager().checkedDocumentAt(index.info);
            uassertStatusOK(spec.getStatus());
            if (indexSpecStringField(spec.getValue(), "name") == params.indexName) {
                found = &index;
                // Kept outside the loop because spec is gone at the end of each pass, while the
                // key pattern and version are read from it later.
                foundSpec = spec.getValue();
            }
        }
        if (!found) {
            errmsg = "the requested index does not exist";
            return false;
        }

        const int version = indexSpecVersion(foundSpec);
        const BSONObj keyPattern = foundSpec.getObjectField("key");
        output.append("index", params.indexName);
        output.append("version", version);
        output.append("isIdIndex", isIdKeyPattern(keyPattern));
        output.append("keyPattern", keyPattern);
        // For the collection test.c and the index a_1 this gives "test.c.$a_1".
        output.append("storageNs", indexSpecStringField(foundSpec, "ns") + ".$" + params.indexName);

        std::unique_ptr<BtreeInspector> inspector = makeBtreeInspector(version, params.expandNodes);
        // No inspector means that the version is unsupported. The fields appended above are then
        // dropped along with the caller's inner builder.
        if (!inspector) {
            errmsg = "index version " + std::to_string(version) + " is " + "not supported";
            return false;
        }
        // The walk fills the statistics, so it has to finish before stats() is read.
        inspector->inspect(*found);
        indexStatsToBSON(inspector->stats(), output);
        return true;
    }
};

}  // namespace

TELVO_INITIALIZER(IndexStatsCmd)(InitializerContext*) {
    // A command object at namespace scope would exist in every process; creating it here lets the
    // start-up option decide.
    if (serverGlobalParams.experimentalIndexStats)
        new IndexStatsCmd();
    return Status::OK();
}

}  // namespace telvo
