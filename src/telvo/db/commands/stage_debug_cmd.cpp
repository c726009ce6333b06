// The "stageDebug" command: runs a tree of execution stages that the request
// describes node by node, with a fetch on top and no planning, and answers
// every document the tree produces in "results". A node is one element: its
// name is the stage kind, its value the parameters "filter" (a query
// document) and "args" (the kind's arguments).
//
// Every stage is made on one working set; the parsed filters are kept in a
// list that outlives the tree, which the plan executor owns and destroys
// first. A user error part-way releases everything built so far. The
// command runs under its database's read lock, without yielding.
#include <memory>
#include <string>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/db/catalog/collection.h"
#include "telvo/db/catalog/database.h"
#include "telvo/db/catalog/index_catalog.h"
#include "telvo/db/commands/collection_read_command.h"
#include "telvo/db/exec/and_hash.h"
#include "telvo/db/exec/and_sorted.h"
#include "telvo/db/exec/collection_scan.h"
#include "telvo/db/exec/fetch.h"
#include "telvo/db/exec/index_scan.h"
#include "telvo/db/exec/limit.h"
#include "telvo/db/exec/merge_sort.h"
#include "telvo/db/exec/or.h"
#include "telvo/db/exec/skip.h"
#include "telvo/db/exec/text.h"
#include "telvo/db/exec/working_set.h"
#include "telvo/db/index/fts_access_method.h"
#include "telvo/db/matcher/expression_parser.h"
#include "telvo/db/runner/plan_executor.h"

namespace telvo {
namespace {

using Filters = std::vector<std::unique_ptr<MatchExpression>>;

// The error codes of the two AND kinds, which differ only in them.
struct AndCodes {
    // Raised when "nodes" is missing or is a scalar; an array counts as an object here.
    int noNodes;
    // Raised for a scalar entry, as in nodes: [1].
    int nodeNotObject;
    // Raised for an entry that is an object but for which parseNode returns null, as in nodes:
    // [{nosuch: {}}].
    int unparseableNode;
    // Raised once every entry has parsed and there are fewer than two of them.
    int tooFewChildren;
};
// The values are matched to the fields by position and all are ints, so a swapped pair would still
// compile and report the wrong fault. A scalar entry, for instance, gives 16922 under andHash and
// 16925 under andSorted.
constexpr AndCodes kAndHashCodes = {16921, 16922, 16923, 16927};
constexpr AndCodes kAndSortedCodes = {16924, 16925, 16926, 16928};

// The names and error codes of the two kinds over one child and a count.
struct CountedStageCodes {
    const char* stageName;  // as it starts a sentence
    // As it ends a sentence, such as "Node argument must be provided to limit".
    const char* kind;
    // Raised for an empty filter as well: {} parses to an expression, so the pointer is not null.
    int filterGiven;
    int noNode;
    int noNum;
};
constexpr CountedStageCodes kLimitCodes = {"Limit", "limit", 16937, 16930, 16931};
constexpr CountedStageCodes kSkipCodes = {"Skip", "skip", 16938, 16932, 16933};

// The parse functions are static and hand on all their state as arguments, and the class adds no
// fields, so the single instance declared with the class carries nothing from one run to the next.
// parseNode and the parser of each nesting kind call each other, so the depth of the request is
// the depth of the recursion.
class StageDebugCmd final : public CollectionReadCommand {
public:
    StageDebugCmd() : CollectionReadCommand("stageDebug", ActionType::find, {.slaveOverrideOk = true}) {}

    void help(std::ostream&) const override {}

    bool run(const std::string& dbname, BSONObj& cmdObj, int, std::string&, BSONObjBuilder& result,
             bool) override {
        // A scalar plan, as in {stageDebug: 1}, makes the run fail without a code or a message. An
        // empty plan {} passes this check, but it has no first element, so parseNode returns null
        // and the run ends with 16911.
        const BSONElement plan = cmdObj.getField("stageDebug");
        if (!plan.isABSONObj())
            return false;
        const BSONObj planObj = plan.embeddedObject();

        // Declared first, so that the filters outlive the executor's tree.
        Filters filters;
        // Locals are destroyed in reverse order: if parsing throws or yields null, the tree goes
        // first, then the working set its stages point to, then the filters.
        auto ws = std::make_unique<WorkingSet>();
        std::unique_ptr<PlanStage> root(parseNode(dbname, planObj, ws.get(), &filters));
        uassert(16911, "Couldn't parse plan from " + planObj.toString(), root != nullptr);

        // The extra fetch has no filter of its own; it lets a tree whose top stage is an index
        // scan still answer with whole documents. The root is given up on the line after, once the
        // fetch stage exists, so a throw while making that stage leaves the root with its
        // unique_ptr.
        auto fetch = std::make_unique<FetchStage>(ws.get(), root.get(), nullptr);
        root.release();
        PlanExecutor executor(ws.release(), fetch.release());

        // The array is opened after the whole plan has parsed, so a refused plan leaves no
        // half-written "results" in the reply. It has to be closed with done() before the reply is
        // used further.
        BSONArrayBuilder results(result.subarrayStart("results"));
        BSONObj obj;
        while (executor.getNext(&obj, nullptr) == Runner::RUNNER_ADVANCED)
            results.append(obj);
        results.done();
        return true;
    }

private:
    // The stage tree of one node, owned by the caller, or null when the node
    // cannot be parsed; the filters it parses go to filters.
    static PlanStage* parseNode(const std::string& dbname, const BSONObj& node, WorkingSet* ws, Filters* filters) {
        // The first element is the node; further elements of the same object are ignored. Null
        // means "unparseable" and travels upwards: and, or and mergeSort nodes turn it into their
        // own code, fetch, limit and skip pass it on, and at the root it becomes 16911. So a limit
        // over {nosuch: {}} gives 16911 on its own and 16923 inside an andHash.
        const BSONElement first = node.firstElement();
        if (!first.isABSONObj())
            return nullptr;

        // Both stay at these defaults when the parameter is absent. A missing "args" thus reaches
        // the kind's parser as an empty object and is reported there: {limit: {}} fails with
        // 16930.
        const MatchExpression* filter = nullptr;
        BSONObj args;
        for (BSONObjIterator it(first.embeddedObject()); it.hasMore();) {
            const BSONElement parameter = it.next();
            // The type is checked before the name, so other: 1 gives null and other: {} gives
            // 16910.
            if (!parameter.isABSONObj())
                return nullptr;
            const std::string name = parameter.fieldName();
            if (name == "filter") {
                StatusWithMatchExpression parsed = MatchExpressionParser::parse(parameter.embeddedObject());
                if (!parsed.isOK())
                    return nullptr;
                verify(parsed.getValue() != nullptr);
                // The stages keep raw pointers to the expressions. Growing the vector moves the
                // unique_ptrs but not the expressions they own, so pointers taken earlier stay
                // valid. With a repeated "filter" the last one is applied, while the earlier ones
                // merely stay in the list.
                filters->push_back(std::move(parsed.getValue()));
                filter = filters->back().get();
            } else if (name == "args") {
                args = parameter.embeddedObject();
            } else {
                uassertFailed(16910, "Unknown fieldname " + name + " in query node " + node.toString());
            }
        }

        // The kind is looked at after all parameters were parsed, so a bad parameter is reported
        // ahead of an unknown kind: {nosuch: {other: {}}} gives 16910, not 16911.
        const std::string kind = first.fieldName();
        if (kind == "ixscan")
            return parseIndexScan(dbname, args, ws, filter);
        // The caller makes the stage, because the two AND types share addChild and differ
        // otherwise in type and error codes. The node's filter is already inside the stage, which
        // is why parseAnd does not take it.
        if (kind == "andHash")
            return parseAnd(std::make_unique<AndHashStage>(ws, filter), kAndHashCodes, dbname, args, ws, filters);
        if (kind == "andSorted")
            return parseAnd(std::make_unique<AndSortedStage>(ws, filter), kAndSortedCodes, dbname, args, ws,
                            filters);
        if (kind == "or")
            return parseOr(dbname, args, ws, filter, filters);
        if (kind == "fetch") {
            uassert(16929, "Node argument must be provided to fetch", args.getField("node").isABSONObj());
            // The filter of this node goes to the fetch stage; the child's own filter was handled
            // when the child was parsed.
            PlanStage* const child = parseNode(dbname, args.getField("node").embeddedObject(), ws, filters);
            return child ? new FetchStage(ws, child, filter) : nullptr;
        }
        if (kind == "limit")
            return parseCountedStage<LimitStage>(kLimitCodes, dbname, args, ws, filter, filters);
        if (kind == "skip")
            return parseCountedStage<SkipStage>(kSkipCodes, dbname, args, ws, filter, filters);
        if (kind == "cscan")
            return parseCollectionScan(dbname, args, ws, filter);
        if (kind == "mergeSort")
            return parseMergeSort(dbname, args, ws, filters);
        if (kind == "text")
            return parseText(args, ws, filter);
        return nullptr;
    }

    static PlanStage* parseIndexScan(const std::string& dbname, const BSONObj& args, WorkingSet* ws,
                                     const MatchExpression* filter) {
        const std::string name = args.getField("name").String();
        // The database name is put in front, so "name" must be the bare collection name: 'c' in
        // database test looks up test.c, while 'test.c' looks up test.test.c and gives 16913.
        Collection* const collection = commandDatabase().getCollection(dbname + "." + name);
        uassert(16913, "Can't find collection " + name, collection != nullptr);
        const BSONObj keyPattern = args.getField("keyPattern").Obj();
        IndexScanParams params;
        // The index is looked up before the bounds are read, so an unknown key pattern is reported
        // as 16890 even when startKey and endKey are missing.
        params.descriptor = collection->getIndexCatalog()->findIndexByKeyPattern(keyPattern);
        uassert(16890, "Can't find index: " + keyPattern.toString(), params.descriptor != nullptr);
        // The bounds are one range from startKey to endKey, in the direction of the scan. For a
        // backward scan startKey is therefore the higher key: from 4 to 2 with direction -1 gives
        // 4, 3, 2.
        params.bounds.isSimpleRange = true;
        params.bounds.startKey = args.getField("startKey").Obj();
        params.bounds.endKey = args.getField("endKey").Obj();
        params.bounds.endKeyInclusive = args.getField("endKeyInclusive").checkType(Bool).boolean();
        params.direction = args.getField("direction").numberInt();
        return new IndexScan(params, ws, filter);
    }

    template <typename AndStage>
    static PlanStage* parseAnd(std::unique_ptr<AndStage> stage, const AndCodes& codes, const std::string& dbname,
                               const BSONObj& args, WorkingSet* ws, Filters* filters) {
        const BSONElement nodes = args.getField("nodes");
        uassert(codes.noNodes, "Nodes argument must be provided to AND", nodes.isABSONObj());
        int children = 0;
        for (BSONObjIterator it(nodes.embeddedObject()); it.hasMore();) {
            const BSONElement e = it.next();
            uassert(codes.nodeNotObject, "node of AND isn't an obj?: " + e.toString(), e.isABSONObj());
            PlanStage* const child = parseNode(dbname, e.embeddedObject(), ws, filters);
            uassert(codes.unparseableNode, "Can't parse sub-node of AND: " + e.toString(), child != nullptr);
            // The child passes to the stage at once, so when a later entry throws, the stage's
            // unique_ptr releases the children added so far.
            stage->addChild(child);
            ++children;
        }
        // The count is checked after the loop, so a fault inside a lone child is reported before
        // the missing second one.
        uassert(codes.tooFewChildren, "AND requires more than one child", children >= 2);
        return stage.release();
    }

    // "limit" and "skip": a child node and a number, no filter of their own.
    template <typename CountedStage>
    static PlanStage* parseCountedStage(const CountedStageCodes& codes, const std::string& dbname,
                                        const BSONObj& args, WorkingSet* ws, const MatchExpression* filter,
                                        Filters* filters) {
        const std::string kind = codes.kind;
        // The node's own arguments are checked in the order filter, node, number, all before the
        // child is parsed, so a fault in this node hides any fault further down.
        uassert(codes.filterGiven,
                std::string(codes.stageName) + " stage doesn't have a filter (put it on the child)",
                filter == nullptr);
        const BSONElement node = args.getField("node");
        uassert(codes.noNode, "Node argument must be provided to " + kind, node.isABSONObj());
        const BSONElement num = args.getField("num");
        uassert(codes.noNum, "Num argument must be provided to " + kind, num.isNumber());
        PlanStage* const child = parseNode(dbname, node.embeddedObject(), ws, filters);
        return child ? new CountedStage(num.numberInt(), ws, child) : nullptr;
    }

    static PlanStage* parseOr(const std::string& dbname, const BSONObj& args, WorkingSet* ws,
                              const MatchExpression* filter, Filters* filters) {
        const BSONElement nodes = args.getField("nodes");
        uassert(16934, "", nodes.isABSONObj());
        const BSONElement dedup = args.getField("dedup");
        // The field is tested for presence here; its type is checked in the next statement.
        uassert(16935, "Dedup argument must be provided to OR", !dedup.eoo());
        auto stage = std::make_unique<OrStage>(ws, dedup.checkType(Bool).boolean(), filter);
        for (BSONObjIterator it(nodes.embeddedObject()); it.hasMore();) {
            const BSONElement e = it.next();
            // A scalar entry makes the whole node unparseable instead of raising a code of its own
            // as in parseAnd; the stage and its children are released on return. An entry that is
            // an object but cannot be parsed raises 16936. There is no lower limit on entries:
            // nodes: [] gives a tree without results.
            if (!e.isABSONObj())
                return nullptr;
            PlanStage* const child = parseNode(dbname, e.embeddedObject(), ws, filters);
            uassert(16936, "Can't parse sub-node of OR: " + e.toString(), child != nullptr);
            stage->addChild(child);
        }
        return stage.release();
    }

    static PlanStage* parseCollectionScan(const std::string& dbname, const BSONObj& args, WorkingSet* ws,
                                          const MatchExpression* filter) {
        const std::string name = args.getField("name").String();
        CollectionScanParams params;
        params.ns = dbname + "." + name;
        uassert(16962, "Can't find collection " + name, commandDatabase().getCollection(params.ns) != nullptr);
        const BSONElement direction = args.getField("direction");
        uassert(16963, "Direction argument must be specified and be a number", direction.isNumber());
        // Exactly 1 means forward; each other number, 5 as well as -1, means backward.
        params.direction =
            direction.numberInt() == 1 ? CollectionScanParams::FORWARD : CollectionScanParams::BACKWARD;
        return new CollectionScan(params, ws, filter);
    }

    // The node's filter is parsed but not applied: the merge takes none.
    static PlanStage* parseMergeSort(const std::string& dbname, const BSONObj& args, WorkingSet* ws,
                                     Filters* filters) {
        const BSONElement nodes = args.getField("nodes");
        // "nodes" is checked before "pattern", so {nodes: []} gets past this check and fails with
        // 16972.
        uassert(16971, "Nodes argument must be provided to sort", nodes.isABSONObj());
        const BSONElement pattern = args.getField("pattern");
        uassert(16972, "Pattern argument must be provided to sort", pattern.isABSONObj());
        MergeSortStageParams params;
        params.pattern = pattern.embeddedObject();
        auto stage = std::make_unique<MergeSortStage>(params, ws);
        for (BSONObjIterator it(nodes.embeddedObject()); it.hasMore();) {
            const BSONElement e = it.next();
            uassert(16973, "node of mergeSort isn't an obj?: " + e.toString(), e.isABSONObj());
            PlanStage* const child = parseNode(dbname, e.embeddedObject(), ws, filters);
            uassert(16974, "Can't parse sub-node of mergeSort: " + e.toString(), child != nullptr);
            stage->addChild(child);
        }
        return stage.release();
    }

    // "name" is the full namespace here, unlike the scans' collection names.
    static PlanStage* parseText(const BSONObj& args, WorkingSet* ws, const MatchExpression* filter) {
        const std::string ns = args.getField("name").String();
        const std::string search = args.getField("search").String();
        Collection* const collection = commandDatabase().getCollection(ns);
        uassert(17193, "Can't find namespace " + ns, collection != nullptr);
        std::vector<const IndexDescriptor*> textIndexes;
        collection->getIndexCatalog()->findIndexByType("text", textIndexes);
        // The request names no index, so the choice must be unambiguous: a collection with no text
        // index or with several is refused.
        uassert(17194, "Expected exactly one text index", textIndexes.size() == 1);
        const auto* access =
            static_cast<const FTSAccessMethod*>(collection->getIndexCatalog()->getIndex(textIndexes[0]));
        TextStageParams params(access->getSpec());
        params.ns = ns;
        params.index = textIndexes[0];
        // A failure here or in the query below makes the node unparseable, which at the root shows
        // as 16911 rather than as a text error. The search string is parsed in the index's default
        // language; the request has no argument for another one.
        if (!params.spec.buildIndexPrefix(BSONObj(), &params.indexPrefix).isOK())
            return nullptr;
        if (!params.query.parse(search, params.spec.defaultLanguage().canonicalName()).isOK())
            return nullptr;
        return new TextStage(params, ws, filter);
    }
} stageDebugCmd;

}  // namespace
}  // namespace telvo
