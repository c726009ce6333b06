/*
 * Turns an aggregate command into a list of stages, reorders and merges them, and then runs,
 * explains, serializes or splits the list. Parsing collects the command's options first, builds
 * the stages through a name table and applies the rewrites in a fixed order. For a run, stitch()
 * links each stage to the one before it, and documents are then pulled from the last stage.
 * Splitting moves stages off the front of the list into a new pipeline on the same context, which
 * leaves this object with the merging part.
 */
#include "telvo/db/pipeline/pipeline.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/pipeline/document_source_geo_near.h"
#include "telvo/db/pipeline/document_source_group.h"
#include "telvo/db/pipeline/document_source_limit.h"
#include "telvo/db/pipeline/document_source_match.h"
#include "telvo/db/pipeline/document_source_merge_cursors.h"
#include "telvo/db/pipeline/document_source_out.h"
#include "telvo/db/pipeline/document_source_project.h"
#include "telvo/db/pipeline/document_source_redact.h"
#include "telvo/db/pipeline/document_source_skip.h"
#include "telvo/db/pipeline/document_source_sort.h"
#include "telvo/db/pipeline/document_source_unwind.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

namespace {

using StageFactory = DocumentSourceHandle (*)(const BSONElement&, const ExpressionContextHandle&);

struct StageDescriptor {
    const char* name;
    StageFactory factory;
};

// Sorted by strcmp order of the names: the lookup is a binary search.
const StageDescriptor stageDescriptors[] = {
    {"$geoNear", DocumentSourceGeoNear::createFromBson},
    {"$group", DocumentSourceGroup::createFromBson},
    {"$limit", DocumentSourceLimit::createFromBson},
    {"$match", DocumentSourceMatch::createFromBson},
    {"$mergeCursors", DocumentSourceMergeCursors::createFromBson},
    {"$out", DocumentSourceOut::createFromBson},
    {"$project", DocumentSourceProject::createFromBson},
    {"$redact", DocumentSourceRedact::createFromBson},
    {"$skip", DocumentSourceSkip::createFromBson},
    {"$sort", DocumentSourceSort::createFromBson},
    {"$unwind", DocumentSourceUnwind::createFromBson},
};

// The binary search gives the first row not less than the name, which need not be a match: "$lim"
// lands on $limit. The comparison afterwards rejects it, and since it covers the whole key, a name
// with a zero byte after "$limit" fails too, though strcmp stops at that byte.
const StageDescriptor* findStageDescriptor(StringData name) {
    const std::string key = name.toString();
    const auto* end = std::end(stageDescriptors);
    const auto* found = std::lower_bound(
        std::begin(stageDescriptors), end, key,
        [](const StageDescriptor& row, const std::string& wanted) { return std::strcmp(row.name, wanted.c_str()) < 0; });
    if (found == end || key != found->name)
        return nullptr;
    return found;
}

// The command fields that parseCommand skips: they belong to the command
// processor or to the command's cursor handling.
bool isSkippedCommandField(StringData name) {
    return name.startsWith("$") || name == "maxTimeMS" || name == "cursor" || name == "aggregate";
}

}  // namespace

bool Pipeline::isStageName(StringData name) {
    return findStageDescriptor(name) != nullptr;
}

// Failure is reported in two ways: a repeated or unknown command field sets errmsg and returns
// null, while a value of the wrong type or a bad stage throws. A caller has to handle both.
PipelineHandle Pipeline::parseCommand(std::string& errmsg, const BSONObj& cmdObj,
                                      const ExpressionContextHandle& context) {
    PipelineHandle pipeline(new Pipeline(context));
    std::vector<BSONElement> stageElements;

    // A field given twice is refused: the command's rights are computed from
    // the request before it is parsed, and must describe the stages that run.
    std::set<std::string> seenFields;
    BSONObjIterator fields(cmdObj);
    while (fields.hasMore()) {
        const BSONElement field = fields.next();
        const StringData name = field.fieldNameSlice();
        // This stands before the skip below, so a repeated field that is otherwise ignored, such
        // as cursor, is refused as well.
        if (!seenFields.insert(name.toString()).second) {
            errmsg = "duplicate field '" + name.toString() + "'";
            return nullptr;
        }
        if (isSkippedCommandField(name))
            continue;
        if (name == "pipeline") {
            // The stages are only collected here and built after the loop, so that each factory
            // sees the complete context, even when fromRouter or allowDiskUse comes after pipeline
            // in the command.
            stageElements = field.Array();
        } else if (name == "explain") {
            pipeline->explain = field.checkType(Bool).boolean();
        } else if (name == "fromRouter") {
            // This option and allowDiskUse are written to the caller's context, not to the
            // pipeline, so they remain set there even if a later field or stage fails.
            context->runsOnShard = field.checkType(Bool).boolean();
        } else if (name == "allowDiskUse") {
            uassert(16949, std::string("allowDiskUse must be a bool, not a ") + typeName(field.type()),
                    field.type() == Bool);
            context->diskUseAllowed = field.boolean();
        } else {
            errmsg = "unrecognized field '" + name.toString() + "'";
            return nullptr;
        }
    }

    for (std::size_t i = 0; i < stageElements.size(); ++i) {
        const BSONElement& element = stageElements[i];
        uassert(15942, "pipeline element " + std::to_string(i) + " is not an object", element.type() == Object);
        const BSONObj stageObj = element.Obj();
        uassert(16435, "A pipeline stage specification object must contain exactly one field.",
                stageObj.nFields() == 1);
        const BSONElement stageSpec = stageObj.firstElement();
        const StageDescriptor* descriptor = findStageDescriptor(stageSpec.fieldNameSlice());
        uassert(16436, "Unrecognized pipeline stage name: '" + stageSpec.fieldNameSlice().toString() + "'",
                descriptor);
        DocumentSourceHandle stage = descriptor->factory(stageSpec, context);
        verify(stage);
        pipeline->sources.push_back(stage);
        // The check follows the factory call, so a malformed $out reports its own error first.
        // With three stages, $out at index 1 fails because 2 is not 3.
        uassert(16991, "$out can only be the final stage in the pipeline",
                !dynamic_cast<DocumentSourceOut*>(stage.get()) || i + 1 == stageElements.size());
    }

    // The order matters. The swaps create new neighbours for the merging step: $match, $sort,
    // $match becomes $match, $match, $sort, and the two matches can then be combined. The copy in
    // front of $redact is made last, so it is neither merged nor optimized here.
    pipeline->swapMatchBeforeSort();
    pipeline->swapLimitBeforeSkip();
    pipeline->coalesceNeighbours();
    pipeline->optimizeEachStage();
    pipeline->copyMatchBeforeLeadingRedact();
    return pipeline;
}

// A $match directly after a $sort goes in front of it, so that fewer
// documents are sorted; one pass, so a $match behind two $sorts moves back
// by one place. A text query stays: it may only stand first.
void Pipeline::swapMatchBeforeSort() {
    const std::size_t count = sources.size();
    // Going forward lets several matches behind one sort all get ahead of it: $sort, A, B becomes
    // A, $sort, B at index 1 and A, B, $sort at index 2.
    for (std::size_t i = 1; i < count; ++i) {
        auto* match = dynamic_cast<DocumentSourceMatch*>(sources[i].get());
        if (match && !match->hasTextClause() && dynamic_cast<DocumentSourceSort*>(sources[i - 1].get()))
            std::swap(sources[i], sources[i - 1]);
    }
}

// A $limit directly after a $skip moves in front of it, taking the skipped
// count on top (saturated), so that the stages before can stop early; the
// scan restarts at the end after every exchange.
void Pipeline::swapLimitBeforeSkip() {
    // The test compares i before lowering it, so the body sees indexes from the last down to 1 and
    // i - 1 stays valid; lists of no or one stage are not entered.
    for (std::size_t i = sources.size(); i-- > 1;) {
        auto* limit = dynamic_cast<DocumentSourceLimit*>(sources[i].get());
        auto* skip = dynamic_cast<DocumentSourceSkip*>(sources[i - 1].get());
        if (!limit || !skip)
            continue;
        // A $skip of 5 before a $limit of 10 becomes a $limit of 15 before the $skip of 5, which
        // still lets 10 documents through.
        limit->setLimit(skip->limitBeforeSkip(limit->getLimit()));
        std::swap(sources[i], sources[i - 1]);
        // Without the restart, $skip, limit A, limit B would stop at A, $skip, B, as the pair at
        // the end was tested before the $skip got there. Each exchange moves a $limit one place
        // forward, so the loop ends.
        i = sources.size();
    }
}

void Pipeline::coalesceNeighbours() {
    // front() below needs at least one stage.
    if (sources.empty())
        return;
    SourceContainer taken;
    taken.swap(sources);
    sources.push_back(taken.front());
    taken.pop_front();
    for (const DocumentSourceHandle& stage : taken) {
        DocumentSource* const last = sources.back().get();
        verify(stage && last);
        // When coalesce() returns true, the last kept stage has taken over this stage's work, so
        // the stage is dropped. The last one stays in place and is offered the next stage too,
        // which lets a whole run of stages shrink to one.
        if (!last->coalesce(stage))
            sources.push_back(stage);
    }
}

void Pipeline::optimizeEachStage() {
    for (const DocumentSourceHandle& stage : sources)
        stage->optimize();
}

// A $match right behind a leading $redact may run before it too, for the
// part of its query the redaction cannot change: a copy of that part goes in
// front, and both original stages stay.
void Pipeline::copyMatchBeforeLeadingRedact() {
    if (sources.size() < 2 || !dynamic_cast<DocumentSourceRedact*>(sources[0].get()))
        return;
    auto* match = dynamic_cast<DocumentSourceMatch*>(sources[1].get());
    if (!match)
        return;
    // The original $match still runs after the redaction, so the copy may let too many documents
    // through, but it must not drop one that the original would keep.
    const BSONObj safePart = match->querySafeBeforeRedact();
    if (safePart.isEmpty())
        return;
    BSONObjBuilder spec;
    spec.append("$match", safePart);
    const BSONObj specObj = spec.obj();
    sources.push_front(DocumentSourceMatch::createFromBson(specObj.firstElement(), _context));
}

// The first stage gets no source here. The links are plain pointers to stages owned by the list,
// so a list that is changed afterwards has to be stitched again.
void Pipeline::stitch() {
    massert(16600, "should not have an empty pipeline", !sources.empty());
    for (std::size_t i = 1; i < sources.size(); ++i)
        sources[i]->setSource(sources[i - 1].get());
}

void Pipeline::run(BSONObjBuilder& result) {
    verify(!explain);
    BufBuilder arrayBuffer(512);
    {
        // A BSON array is laid out as an object with the field names "0", "1" and so on, so the
        // documents are written straight into arrayBuffer. done() has to complete that object
        // before the buffer is read as a BSONObj below.
        BSONObjBuilder array(arrayBuffer);
        DocumentSource* const last = lastStage();
        int index = 0;
        while (std::optional<Document> next = last->getNext()) {
            BSONObjBuilder element(array.subobjStart(arrayIndexFieldName(index++)));
            next->toBson(element);
            element.done();
            // The size is checked after each document is added, so the buffer can pass the limit
            // by one document before this throws. The caller's result is still untouched then,
            // because the array is appended to it only after the loop.
            uassert(16389,
                    "aggregation result exceeds maximum document size (" +
                        std::to_string(BSONObjMaxUserSize / (1024 * 1024)) + "MB)",
                    arrayBuffer.length() < kMaxResultArrayBytes);
        }
        array.done();
    }
    result.appendArray("result", BSONObj(arrayBuffer.buf()));
}

std::vector<Value> Pipeline::explainStages() const {
    std::vector<Value> array;
    for (const DocumentSourceHandle& stage : sources)
        stage->serializeToArray(array, true);
    return array;
}

Document Pipeline::serialize() const {
    EditableDocument command;
    command.addField("aggregate", Value(_context->namespaceString.coll()));
    std::vector<Value> stages;
    for (const DocumentSourceHandle& stage : sources)
        stage->serializeToArray(stages);
    command.addField("pipeline", Value(stages));
    // The options are written only when true; a command without them leaves the defaults in place
    // when it is parsed again.
    if (explain)
        command.addField("explain", Value(true));
    if (_context->diskUseAllowed)
        command.addField("allowDiskUse", Value(true));
    return command.freeze();
}

// Returns the part for the shards, while this pipeline keeps the part that merges their output.
// The unwinds must move before the output fields are limited, because the fields they read then
// count among those the merging side needs.
PipelineHandle Pipeline::splitForShards() {
    PipelineHandle shardPipeline(new Pipeline(_context));
    shardPipeline->explain = explain;
    splitAtFirstSplittableStage(*shardPipeline);
    moveTrailingUnwindsToMerger(*shardPipeline);
    limitShardOutputFields(*shardPipeline);
    return shardPipeline;
}

// For stages A, S, B where only S can be split, the shards get A and the shard part of S, and this
// pipeline keeps the merge part of S and B. Either part may be null and is then left out. If no
// stage can be split, all of them go to the shards and this list ends up empty.
void Pipeline::splitAtFirstSplittableStage(Pipeline& shardPipeline) {
    while (!sources.empty()) {
        DocumentSourceHandle current = sources.front();
        sources.pop_front();
        auto* splittable = dynamic_cast<SplittableDocumentSource*>(current.get());
        if (!splittable) {
            shardPipeline.sources.push_back(current);
            continue;
        }
        if (DocumentSourceHandle shardPart = splittable->getShardPart())
            shardPipeline.sources.push_back(shardPart);
        if (DocumentSourceHandle mergePart = splittable->getMergePart())
            sources.push_front(mergePart);
        return;
    }
}

// An $unwind multiplies documents: the shards send them unwound no sooner
// than they must.
void Pipeline::moveTrailingUnwindsToMerger(Pipeline& shardPipeline) {
    while (!shardPipeline.sources.empty() &&
           dynamic_cast<DocumentSourceUnwind*>(shardPipeline.sources.back().get())) {
        // Taking from the back and adding at the front keeps the order of several unwinds.
        sources.push_front(shardPipeline.sources.back());
        shardPipeline.sources.pop_back();
    }
}

// The shards send only the fields the merging side reads, unless one of the
// shard stages already limits its output fields.
void Pipeline::limitShardOutputFields(Pipeline& shardPipeline) {
    // The dependencies are those of this pipeline, the merging side; only the query comes from the
    // shard side, to tell whether a text score may be needed. An empty merging side needs whole
    // documents, so no projection is added.
    DependencyTracker deps = collectDependencies(shardPipeline.leadingMatchQuery());
    if (deps.needsWholeDocument)
        return;
    // The merging stages may read no field at all, for example when they only count documents; _id
    // keeps the projection from being empty.
    if (deps.fields.empty())
        deps.fields.insert("_id");
    deps.needsTextScore = false;
    for (const DocumentSourceHandle& stage : shardPipeline.sources) {
        DependencyTracker scratch;
        // Only the returned flags matter here; the fields gathered in scratch are dropped.
        if (stage->getDependencies(&scratch) & DEPS_ALL_FIELDS)
            return;
    }
    BSONObjBuilder spec;
    spec.append("$project", deps.asProjection());
    const BSONObj specObj = spec.obj();
    shardPipeline.sources.push_back(DocumentSourceProject::createFromBson(specObj.firstElement(), _context));
}

// Disk use and explain each rule out the router. Otherwise the last stage decides, and an empty
// list may run there.
bool Pipeline::canRunOnRouter() const {
    if (_context->diskUseAllowed || explain)
        return false;
    return sources.empty() || !dynamic_cast<DocumentSourceNeedsTelvod*>(sources.back().get());
}

// Walks the stages from the front until both fields and metadata are settled. If the first stage
// reports a, and the second reports b with DEPS_ALL_FIELDS, the result is a and b: later stages
// see only what the second puts out, so their fields no longer count.
DependencyTracker Pipeline::collectDependencies(const BSONObj& initialQuery) const {
    DependencyTracker deps;
    bool allFields = false;
    bool allMetadata = false;
    if (sources.empty()) {
        deps.needsWholeDocument = true;
    } else {
        for (const DocumentSourceHandle& stage : sources) {
            if (allFields && allMetadata)
                break;
            DependencyTracker local;
            const int answer = stage->getDependencies(&local);
            // What this stage put into local is discarded. If an earlier stage already settled the
            // fields, their list stands; otherwise the whole document is requested below.
            if (answer == DEPS_UNKNOWN)
                break;
            if (!allFields) {
                deps.fields.insert(local.fields.begin(), local.fields.end());
                if (local.needsWholeDocument)
                    deps.needsWholeDocument = true;
                allFields = (answer & DEPS_ALL_FIELDS) != 0;
            }
            if (!allMetadata) {
                if (local.needsTextScore)
                    deps.needsTextScore = true;
                allMetadata = (answer & DEPS_ALL_METADATA) != 0;
            }
        }
        // No stage limited the fields, so the output may contain any part of the document and the
        // gathered list is not enough.
        if (!allFields)
            deps.needsWholeDocument = true;
    }
    // No stage settled the metadata, so with a text query the score might still be wanted and is
    // requested as a precaution.
    if (!allMetadata && DocumentSourceMatch::isTextQuery(initialQuery))
        deps.needsTextScore = true;
    return deps;
}

// An empty object stands both for an empty pipeline and for one that does not start with a $match.
BSONObj Pipeline::leadingMatchQuery() const {
    if (sources.empty())
        return BSONObj();
    if (auto* match = dynamic_cast<DocumentSourceMatch*>(sources.front().get()))
        return match->getQueryObj();
    return BSONObj();
}

// The pointer is still owned by the list, and the list must not be empty.
DocumentSource* Pipeline::lastStage() const {
    invariant(!sources.empty());
    return sources.back().get();
}

}  // namespace telvo
