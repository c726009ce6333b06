#include "telvo/db/commands/pipeline_command.h"

#include <optional>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/auth/action_set.h"
#include "telvo/db/auth/privilege.h"
#include "telvo/db/catalog/client_context.h"
#include "telvo/db/catalog/clientcursor.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/operation/client.h"
#include "telvo/db/operation/curop.h"
#include "telvo/db/operation/d_concurrency.h"
#include "telvo/db/operation/kill_current_op.h"
#include "telvo/db/pipeline/document_source_out.h"
#include "telvo/db/pipeline/pipeline_telvod.h"
#include "telvo/db/storage/storage_options.h"
#include "telvo/foundation/assert_util.h"
#include "telvo/foundation/error_codes.h"

namespace telvo {

namespace {

PipelineCommand pipelineCommand;

ActionSet actionSetOf(std::initializer_list<ActionType> actions) {
    ActionSet set;
    for (const ActionType& action : actions)
        set.addAction(action);
    return set;
}

// The "pipeline" field that runs: the parser keeps the last one.
BSONElement runningPipelineField(const BSONObj& cmdObj) {
    BSONElement found;
    BSONObjIterator fields(cmdObj);
    while (fields.hasMore()) {
        const BSONElement field = fields.next();
        if (field.fieldNameSlice() == "pipeline")
            found = field;
    }
    return found;
}

// The value at "cursor.batchSize".
BSONElement batchSizeElement(const BSONObj& cmdObj) {
    const BSONElement cursor = cmdObj.getField("cursor");
    return cursor.type() == Object ? cursor.embeddedObject().getField("batchSize") : BSONElement();
}

// The batch size of "cursor.batchSize": a number truncated toward zero, or
// the default for anything else.
long long requestedBatchSize(const BSONObj& cmdObj) {
    const BSONElement batchSize = batchSizeElement(cmdObj);
    if (batchSize.type() == NumberDouble || batchSize.type() == NumberInt || batchSize.type() == NumberLong)
        return batchSize.numberLong();
    return PipelineCommand::kDefaultBatchSize;
}

// The cursor form: a first batch from the pipeline and, while the pipeline
// has more, a registered cursor for get-more requests. The cursor is pinned
// while the first batch is made, so no other request uses or times it out;
// the pin is taken and given up under the database read lock, but the batch
// is made without it (the pipeline's stages lock for themselves, and $out
// writes).
void handleCursorCommand(const std::string& ns, const PipelineHandle& pipeline, const BSONObj& cmdObj,
                         BSONObjBuilder& result) {
    std::string cursorNs = ns;
    std::optional<ClientCursorPin> pin;
    PipelineRunner* runner = nullptr;
    {
        Client::ReadContext context(ns, storageGlobalParams.dbpath);
        if (Collection* collection = context.ctx().db()->getCollection(ns)) {
            runner = new PipelineRunner(pipeline);
            auto* cursor = new ClientCursor(collection, runner, 0, BSONObj());
            cursor->isAggCursor = true;
            pin.emplace(collection, cursor->cursorid());
            cursorNs = cursor->ns();
        }
    }
    auto endPin = [&](bool deleteCursor) {
        if (!pin)
            return;
        Lock::DBRead lock(ns);
        if (deleteCursor)
            pin->deleteUnderlying();
        pin.reset();
    };

    const long long batchSize = requestedBatchSize(cmdObj);
    BSONArrayBuilder firstBatch;
    CursorId cursorId = 0;
    if (pin) {
        ClientCursor* const cursor = pin->c();
        massert(16958, "Cursor shouldn't have been deleted", cursor);
        verify(cursor->isAggCursor);
        try {
            int batchBytes = 0;
            bool exhausted = false;
            for (long long taken = 0; taken < batchSize; ++taken) {
                BSONObj next;
                if (runner->getNext(&next, nullptr) != Runner::RUNNER_ADVANCED) {
                    exhausted = true;
                    break;
                }
                if (batchBytes + next.objsize() > PipelineCommand::kMaxFirstBatchBytes) {
                    runner->pushBack(next);
                    break;
                }
                firstBatch.append(next);
                batchBytes += next.objsize();
            }
            if (!exhausted) {
                cursor->setLeftoverMaxTimeMicros(cc().curop()->remainingMaxTimeMicros());
                cursorId = cursor->cursorid();
            }
            endPin(exhausted);
        } catch (...) {
            endPin(true);
            throw;
        }
    }

    BSONObjBuilder cursorReply(result.subobjStart("cursor"));
    cursorReply.append("id", static_cast<long long>(cursorId));
    cursorReply.append("ns", cursorNs);
    cursorReply.appendArray("firstBatch", firstBatch.arr());
    cursorReply.done();
}

}  // namespace

bool isCursorCommand(const BSONObj& cmdObj) {
    const BSONElement cursor = cmdObj.getField("cursor");
    if (cursor.eoo())
        return false;
    uassert(16954, "cursor field must be missing or an object", cursor.type() == Object);
    const BSONObj options = cursor.embeddedObject();
    const BSONElement batchSize = options.getField("batchSize");
    if (batchSize.eoo()) {
        uassert(16955, "cursor object can't contain fields other than batchSize", options.isEmpty());
    } else {
        uassert(16956, "cursor.batchSize must be a number", batchSize.isNumber());
        uassert(16957, "Cursor batchSize must not be negative", batchSize.numberLong() >= 0);
    }
    return true;
}

PipelineRunner::PipelineRunner(const PipelineHandle& pipeline)
    : _pipeline(pipeline),
      _includeMetaData(pipeline->getContext()->runsOnShard),
      _ns(pipeline->getContext()->namespaceString.ns().toString()) {}

std::optional<BSONObj> PipelineRunner::getNextBson() {
    std::optional<Document> next = _pipeline->lastStage()->getNext();
    if (!next)
        return std::nullopt;
    return _includeMetaData ? next->toBsonWithMetadata() : next->toBson();
}

Runner::RunnerState PipelineRunner::getNext(BSONObj* objOut, DiskLoc* dlOut) {
    if (!objOut || dlOut)
        return RUNNER_ERROR;
    if (!_stash.empty()) {
        *objOut = _stash.back();
        _stash.pop_back();
        return RUNNER_ADVANCED;
    }
    if (std::optional<BSONObj> next = getNextBson()) {
        *objOut = *next;
        return RUNNER_ADVANCED;
    }
    return RUNNER_EOF;
}

bool PipelineRunner::isEOF() {
    if (!_stash.empty())
        return false;
    if (std::optional<BSONObj> next = getNextBson()) {
        _stash.push_back(*next);
        return false;
    }
    return true;
}

void PipelineRunner::kill() {
    _pipeline->lastStage()->kill();
}

Status PipelineRunner::getInfo(TypeExplain** explainOut, PlanInfo** planInfoOut) const {
    (void)explainOut;
    (void)planInfoOut;
    return Status(ErrorCode::InternalError, "PipelineCursor doesn't implement getExplainPlan");
}

PipelineCommand::PipelineCommand() : Command("aggregate", {.lock = LockType::kNone, .slaveOverrideOk = true}) {}

void PipelineCommand::help(std::ostream& help) const {
    help << "{ pipeline: [ { $operator: {...}}, ... ]"
         << ", explain: <bool>"
         << ", allowDiskUse: <bool>"
         << ", cursor: {batchSize: <number>}"
         << " }" << '\n'
         << "See the aggregation section of the telvod manual for more details.";
}

void PipelineCommand::addRequiredPrivileges(const std::string& dbname, const BSONObj& cmdObj,
                                            std::vector<Privilege>* out) {
    const ResourcePattern input = parseResourcePattern(dbname, cmdObj);
    uassert(17138, "Invalid input resource, " + input.toString(), input.isExactNamespacePattern());
    out->push_back(Privilege(input, ActionType::find));

    const BSONElement pipelineField = runningPipelineField(cmdObj);
    const BSONObj stages = pipelineField.isABSONObj() ? pipelineField.embeddedObject() : BSONObj();
    BSONObjIterator elements(stages);
    while (elements.hasMore()) {
        const BSONObj stage = elements.next().checkedObject();
        const BSONElement first = stage.firstElement();
        if (first.eoo() || first.fieldNameSlice() != "$out")
            continue;
        const NamespaceString target(dbname + "." + (first.type() == String ? first.str() : std::string()));
        uassert(17139, "Invalid $out target namespace, " + target.ns().toString(),
                DocumentSourceOut::isValidTarget(target));
        // $out replaces the target by creating a collection in its database
        // and renaming it over the target: the caller needs those rights too.
        out->push_back(Privilege(ResourcePattern::forExactNamespace(target),
                                 actionSetOf({ActionType::insert, ActionType::remove, ActionType::dropCollection})));
        out->push_back(Privilege(ResourcePattern::forDatabaseName(dbname),
                                 actionSetOf({ActionType::createCollection, ActionType::renameCollectionSameDB})));
    }
}

bool PipelineCommand::run(const std::string& dbname, BSONObj& cmdObj, int options, std::string& errmsg,
                          BSONObjBuilder& result, bool fromRepl) {
    (void)options;
    (void)fromRepl;
    const std::string ns = parseNamespace(dbname, cmdObj);
    ExpressionContextHandle context(new ExpressionContext(InterruptStatusTelvod::status, NamespaceString(ns)));
    context->tempDirectory = storageGlobalParams.dbpath + "/_tmp";

    const PipelineHandle pipeline = Pipeline::parseCommand(errmsg, cmdObj, context);
    if (!pipeline)
        return false;
    PipelineD::prepareCursorSource(pipeline, context);
    pipeline->stitch();

    if (pipeline->isExplain()) {
        Value(pipeline->explainStages()).addToBsonObj(result, "stages");
        return true;
    }
    if (isCursorCommand(cmdObj)) {
        handleCursorCommand(ns, pipeline, cmdObj, result);
        return true;
    }
    pipeline->run(result);
    return true;
}

}  // namespace telvo
