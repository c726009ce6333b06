// The "mergeChunks" command of a shard: validates the request, brings the
// sharding state up to date from its optional "config" and "shardName"
// fields, and hands the merge of the chunks between its two bounds to the
// shard's merge routine (chunk_merge.h), whose result and message it answers.
//
// Made by the start-up initializer "InitMergeChunksCommand". A request may
// turn sharding on with the config servers it names only when its caller
// holds the cluster's internal action (ShardingState::initializeFromRequest):
// the namespace's splitChunk action that lets a caller merge does not let
// it point the whole process at config servers of its choosing.
#include <string>
#include <vector>

#include "telvo/bson/bson_field.h"
#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/field_parser.h"
#include "telvo/bson/message_stream.h"
#include "telvo/db/auth/action_type.h"
#include "telvo/db/commands/commands.h"
#include "telvo/db/namespace_string.h"
#include "telvo/db/operation/client.h"
#include "telvo/foundation/global_initializer_registerer.h"
#include "telvo/s/shard/chunk_merge.h"
#include "telvo/s/shard/sharding_state.h"
#include "telvo/s/shard/split_commands.h"

namespace telvo {
namespace {

const BSONField<std::vector<BSONObj>> boundsField("bounds");
const BSONField<std::string> configField("config");
const BSONField<std::string> shardNameField("shardName");
const BSONField<OID> epochField("epoch");

// The "bounds" array's documents; false with the field parser's messages
// for a value that is not an array or an element that is not a document.
bool extractBounds(const BSONObj& cmdObj, std::vector<BSONObj>* bounds, std::string* errmsg) {
    const BSONElement field = cmdObj.getField(boundsField.name());
    if (field.eoo())
        return true;
    if (field.type() != Array) {
        *errmsg = MessageStream() << "wrong type for '" << boundsField.name() << "' field, expected vector array"
                                  << ", found " << field.toString(true, false);
        return false;
    }
    int index = 0;
    for (BSONObjIterator it(field.embeddedObject()); it.hasMore(); ++index) {
        const BSONElement element = it.next();
        BSONObj bound;
        std::string elementError;
        const BSONField<BSONObj> elementField(std::to_string(index));
        if (FieldParser::extract(element, elementField, &bound, &elementError) != FieldParser::FieldSet) {
            *errmsg = MessageStream() << "error parsing element " << index << " of field " << boundsField.name()
                                      << " :: caused by :: " << elementError;
            return false;
        }
        bounds->push_back(bound.getOwned());
    }
    return true;
}

class MergeChunksCommand final : public Command {
public:
    MergeChunksCommand() : Command("mergeChunks", {.lock = LockType::kNone, .adminOnly = true}) {}

    void help(std::ostream& help) const override {
        help << "Merge Chunks command\n"
             << "usage: { mergeChunks : <ns>, bounds : [ <min key>, <max key> ],"
             << " (opt) epoch : <epoch>, (opt) config : <configdb string>,"
             << " (opt) shardName : <shard name> }";
    }
    std::string parseNamespace(const std::string& dbname, const BSONObj& cmdObj) const override {
        return parseFullyQualifiedNamespace(dbname, cmdObj);
    }
    Status checkAuthForCommand(ClientBasic* client, const std::string& dbname, const BSONObj& cmdObj) override {
        return checkExactNamespaceAction(client, parseNamespace(dbname, cmdObj), ActionType::splitChunk);
    }

    bool run(const std::string& dbname, BSONObj& cmdObj, int, std::string& errmsg, BSONObjBuilder&,
             bool) override {
        const std::string ns = parseNamespace(dbname, cmdObj);

        std::vector<BSONObj> bounds;
        if (!extractBounds(cmdObj, &bounds, &errmsg))
            return false;
        if (bounds.empty()) {
            errmsg = "no bounds were specified";
            return false;
        }
        if (bounds.size() != 2) {
            errmsg = "only a min and max bound may be specified";
            return false;
        }
        const BSONObj minKey = bounds[0];
        const BSONObj maxKey = bounds[1];
        if (minKey.isEmpty()) {
            errmsg = "no min key specified";
            return false;
        }
        if (maxKey.isEmpty()) {
            errmsg = "no max key specified";
            return false;
        }

        std::string config;
        const FieldParser::FieldState configState = FieldParser::extract(cmdObj, configField, &config, &errmsg);
        if (configState == FieldParser::FieldInvalid)
            return false;
        if (configState == FieldParser::FieldSet) {
            const Status initialized = shardingState.initializeFromRequest(config);
            if (!initialized.isOK()) {
                errmsg = initialized.reason();
                return false;
            }
        } else if (!shardingState.enabled()) {
            errmsg = "sharding state must be enabled or config server specified to merge chunks";
            return false;
        }

        std::string shardName;
        const FieldParser::FieldState shardNameState =
            FieldParser::extract(cmdObj, shardNameField, &shardName, &errmsg);
        if (shardNameState == FieldParser::FieldInvalid)
            return false;
        if (shardNameState == FieldParser::FieldSet)
            shardingState.gotShardName(shardName);

        OID epoch;
        if (FieldParser::extract(cmdObj, epochField, &epoch, &errmsg) == FieldParser::FieldInvalid)
            return false;

        // The merge's own reads are the shard's, not the caller's.
        const ShardedConnectionInfo::ForceVersionOk ownOperations;
        return mergeChunks(NamespaceString(ns), minKey, maxKey, epoch, true, &errmsg);
    }
};

}  // namespace

TELVO_INITIALIZER(InitMergeChunksCommand)(InitializerContext*) {
    // Lives to the end of the process, as every command does.
    new MergeChunksCommand();
    return Status::OK();
}

}  // namespace telvo
