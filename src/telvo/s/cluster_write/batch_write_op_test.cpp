#include "telvo/s/cluster_write/batch_write_op.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/s/cluster_write/batch_write_test_support.h"
#include "telvo/unittest/differential_cases.h"

namespace telvo {
namespace batch_write_op_test {
namespace {

using cluster_write_test::FakeRange;
using cluster_write_test::FakeTargeter;

// The writes of one batch as (write op index, child index), in order.
using BatchWriteRefs = std::vector<std::pair<int, int>>;
using ExpectedBatches = std::map<ShardEndpoint, BatchWriteRefs, EndpointComp>;

std::string endpointText(const ShardEndpoint& endpoint) {
    return endpoint.shardName + "@" + endpoint.shardVersion.toString();
}

// The plain road of one round: each ready write op in order, targeted by the
// same targeter (an insert by the endpoint targetInsert allocates, an index
// creation over every shard), grouped in an ordered map by endpoint; a write
// over several shards carries the ignored version. An ordered batch stops after the
// first write op that was grouped or failed. A targeting failure without
// recordTargetErrors is the round's status, and the writes grouped before
// it go to calledOff, when given.
Status plainRound(const BatchWriteOp& batchOp, const BatchedCommandRequest& request, const NSTargeter& targeter,
                  bool recordTargetErrors, ExpectedBatches* expected, ExpectedBatches* calledOff = nullptr) {
    int numTargetErrors = 0;
    for (int i = 0; i < static_cast<int>(request.sizeWriteOps()); i++) {
        if (request.getOrdered() && (!expected->empty() || numTargetErrors > 0))
            break;
        if (batchOp.writeOpAt(i).getWriteState() != WriteOpState_Ready)
            continue;
        OwnedEndpoints endpoints;
        Status status = Status::OK();
        if (request.isInsertIndexRequest()) {
            status = targeter.targetAll(&endpoints);
        } else if (request.getBatchType() == BatchedCommandRequest::BatchType_Insert) {
            std::unique_ptr<ShardEndpoint> endpoint;
            status = targeter.targetInsert(request.getInsertRequest()->getDocumentsAt(i), &endpoint);
            if (endpoint)
                endpoints.push_back(std::move(endpoint));
        } else {
            status = targeter.targetUpdate(*request.getUpdateRequest()->getUpdatesAt(i), &endpoints);
        }
        if (!status.isOK()) {
            if (!recordTargetErrors) {
                if (calledOff)
                    *calledOff = std::move(*expected);
                expected->clear();
                return status;
            }
            numTargetErrors++;
            continue;
        }
        for (std::size_t child = 0; child < endpoints.size(); child++) {
            const ShardEndpoint key = endpoints.size() == 1
                                          ? *endpoints[child]
                                          : ShardEndpoint(endpoints[child]->shardName, ChunkVersion::ignored());
            (*expected)[key].emplace_back(i, static_cast<int>(child));
        }
    }
    return Status::OK();
}

// Whether the batch is finished by the states of its write ops, unless a
// shard failed: each is finished, or, when ordered, one failed before any
// is not.
bool plainFinished(const BatchWriteOp& batchOp, const BatchedCommandRequest& request) {
    for (int i = 0; i < static_cast<int>(request.sizeWriteOps()); i++) {
        const WriteOpState state = batchOp.writeOpAt(i).getWriteState();
        if (state < WriteOpState_Completed)
            return false;
        if (request.getOrdered() && state == WriteOpState_Error)
            return true;
    }
    return true;
}

// While the batch operation says that none of its write ops owns anything
// (and so ends them without reading them), none does.
void expectOwnershipKnown(const BatchWriteOp& batchOp, const BatchedCommandRequest& request) {
    if (batchOp.writeOpsMayOwn())
        return;
    for (int i = 0; i < static_cast<int>(request.sizeWriteOps()); i++)
        EXPECT_TRUE(batchOp.writeOpAt(i).ownsNothing()) << "write op " << i;
}

// Notes a batch as applied in full by its shard.
void noteApplied(const TargetedWriteBatch& batch, BatchWriteOp* batchOp) {
    BatchedCommandResponse response;
    response.setOk(1);
    response.setN(static_cast<long long>(batch.getWrites().size()));
    batchOp->noteBatchResponse(batch, response, nullptr);
}

// Notes every batch of a round as applied in full by its shard.
void noteAllApplied(const OwnedWriteBatches& batches, BatchWriteOp* batchOp) {
    for (const OwnedWriteBatch& batch : batches)
        noteApplied(*batch, batchOp);
}

// Notes each batch of a round as applied in full, as failed at its shard
// (rarely: that ends the whole batch), or as applied but for some writes
// that failed with a stale version or a duplicate key. Returns whether a
// batch failed at its shard.
bool noteGenerated(std::mt19937& random, const OwnedWriteBatches& batches, BatchWriteOp* batchOp) {
    bool shardFailed = false;
    for (const OwnedWriteBatch& batch : batches) {
        const unsigned kind = random() % 40;
        if (kind == 0) {
            WriteErrorDetail error;
            error.setErrCode(ErrorCode::HostUnreachable);
            error.setErrMessage("unreachable");
            batchOp->noteBatchError(*batch, error);
            shardFailed = true;
            continue;
        }
        if (kind > 8) {
            noteApplied(*batch, batchOp);
            continue;
        }
        BatchedCommandResponse response;
        response.setOk(1);
        long long n = 0;
        for (std::size_t position = 0; position < batch->getWrites().size(); position++) {
            if (random() % 3 != 0) {
                n++;
                continue;
            }
            auto error = std::make_unique<WriteErrorDetail>();
            error->setIndex(static_cast<int>(position));
            error->setErrCode(random() % 2 == 0 ? ErrorCode::StaleShardVersion : ErrorCode::DuplicateKey);
            error->setErrMessage("failed");
            response.addToErrDetails(error.release());
        }
        response.setN(n);
        batchOp->noteBatchResponse(*batch, response, nullptr);
    }
    return shardFailed;
}

// Ranges over shards whose names share prefixes or pass the inline string
// size, with versions that repeat across shards and two epochs, so that
// endpoints differ by name alone, by version alone or by epoch alone. Of
// each length from one byte to past sixteen, names differ in one middle
// byte only; two long ones share their first and last eight bytes, names
// past sixteen bytes share their first sixteen with others, and one ends
// in a zero byte past another.
const std::vector<std::string> kShardNames = {"A", "AB", "B", "AxC", "AyC", "sh0d", "sh1d", "shar0",
                                              "sh0rd01", "sh1rd01", "shard001", "shard0001", "shard0002",
                                              "shard00010000001", "shard00020000001", "shard00010000001-x",
                                              "shard0001-with-a-long-name", "shard0001-with-b-long-name",
                                              "shard0001-with-a-z", std::string("AB\0", 3)};
// Names of at most eight bytes: empty, prefixes of others, a zero byte
// inside, bytes past 127, and one ending in a zero byte past another.
const std::vector<std::string> kShortShardNames = {"", "A", "AB", "B", std::string("A\0B", 3), "sh0d", "sh1d",
                                                   "shard001", "shard01", "\xff", "\xff" "A", "a\x80",
                                                   std::string("AB\0", 3)};

std::vector<FakeRange> generateRanges(std::mt19937& random, const std::vector<std::string>& shardNames = kShardNames) {
    const OID otherEpoch = OID::from("\x0c\x0b\x0a\x09\x08\x07\x06\x05\x04\x03\x02\x01");
    const int numRanges = 1 + static_cast<int>(random() % 40);
    std::vector<FakeRange> ranges;
    for (int i = 0; i < numRanges; i++) {
        const OID& epoch = random() % 4 == 0 ? otherEpoch : cluster_write_test::kTestEpoch;
        ranges.push_back({i * 10, shardNames[random() % shardNames.size()],
                          ChunkVersion(1 + static_cast<int>(random() % 3), static_cast<int>(random() % 2), epoch)});
    }
    return ranges;
}

// How many writes a generated command holds (from least up to, not
// including, least + spread), and how rare its inserts without x are: about
// one in untargetableOneIn.
struct GeneratedWrites {
    int least = 1;
    int spread = 120;
    int untargetableOneIn = 25;
};

// Inserts by x, some without it (which cannot be targeted), or updates by x
// or over every shard; sent to an index namespace the inserts create indexes.
BSONObj generateCommand(std::mt19937& random, int numRanges, const GeneratedWrites& shape = GeneratedWrites()) {
    const bool inserts = random() % 2 == 0;
    const int numWrites = shape.least + static_cast<int>(random() % static_cast<unsigned>(shape.spread));
    BSONObjBuilder command;
    command.append(inserts ? "insert" : "update", "c");
    BSONArrayBuilder writes(command.subarrayStart(inserts ? "documents" : "updates"));
    for (int i = 0; i < numWrites; i++) {
        const int x = static_cast<int>(random() % static_cast<unsigned>(numRanges * 10 + 5));
        if (inserts) {
            const bool untargetable = random() % static_cast<unsigned>(shape.untargetableOneIn) == 0;
            writes.append(untargetable ? BSONObjBuilder().append("y", i).obj()
                                       : BSONObjBuilder().append("_id", i).append("x", x).obj());
            continue;
        }
        const BSONObj query = random() % 3 == 0 ? BSONObj() : BSONObjBuilder().append("x", x).obj();
        writes.append(BSONObjBuilder()
                          .append("q", query)
                          .append("u", BSONObjBuilder().append("$set", BSONObjBuilder().append("y", i).obj()).obj())
                          .appendBool("multi", true)
                          .obj());
    }
    writes.done();
    command.appendBool("ordered", random() % 3 == 0);
    return command.obj();
}

// The batches of a round are those of the plain road, in its order: each
// with the same endpoint and the same writes in the same order, each write
// and its child carrying the batch's endpoint, the child Pending.
void expectPlainBatches(const BatchWriteOp& batchOp, const OwnedWriteBatches& batches,
                        const ExpectedBatches& expected) {
    ASSERT_EQ(batches.size(), expected.size());
    auto wanted = expected.begin();
    for (const OwnedWriteBatch& batch : batches) {
        EXPECT_EQ(endpointText(batch->getEndpoint()), endpointText(wanted->first));
        EXPECT_EQ(batch->getEndpoint().shardVersion.epoch(), wanted->first.shardVersion.epoch());
        BatchWriteRefs refs;
        for (const TargetedWrite& write : batch->getWrites()) {
            refs.emplace_back(write.writeOpRef.writeOpIndex, write.writeOpRef.childIndex);
            EXPECT_EQ(endpointText(*write.endpoint), endpointText(batch->getEndpoint()));
            const std::span<const ChildWriteOp> children =
                batchOp.writeOpAt(write.writeOpRef.writeOpIndex).children();
            ASSERT_LT(static_cast<std::size_t>(write.writeOpRef.childIndex), children.size());
            const ChildWriteOp& child = children[write.writeOpRef.childIndex];
            ASSERT_TRUE(child.endpoint);
            EXPECT_EQ(endpointText(*child.endpoint), endpointText(batch->getEndpoint()));
            EXPECT_EQ(child.endpoint->shardVersion.epoch(), batch->getEndpoint().shardVersion.epoch());
            EXPECT_EQ(child.state, WriteOpState_Pending);
        }
        EXPECT_EQ(refs, wanted->second) << endpointText(wanted->first);
        ++wanted;
    }
}

// Every round of a generated batch over ranges of shardNames is formed as
// the plain road forms it: the same batches in endpoint order, each with
// the same writes and children in the same order, each child carrying its
// batch's endpoint, each write op targeted again keeping the children of
// the rounds before as its history, the same status when a round is called
// off, until the batch is finished; with a targeter that writes an insert's
// endpoint in place, one that points at the endpoints it keeps for some
// inserts (on odd trials) and writes the others in place, and one that
// allocates it; and finished exactly when the states of its write ops say
// it is. Each batch is noted as applied, or with noteFailures as
// noteGenerated notes it. With keepsEveryEndpoint the targeter points every
// insert it can target at an endpoint it keeps, and *mostTargetedAtOnce
// gathers the most it targeted in one call. The command's writes are of
// shape.
void expectRoundsOfThePlainRoad(std::mt19937& random, int trial, const std::vector<std::string>& shardNames,
                                bool noteFailures, bool keepsEveryEndpoint = false,
                                std::size_t* mostTargetedAtOnce = nullptr,
                                const GeneratedWrites& shape = GeneratedWrites()) {
    const std::vector<FakeRange> ranges = generateRanges(random, shardNames);
    FakeTargeter targeter("test.c", ranges);
    targeter.fillsInPlace = random() % 2 == 0 || keepsEveryEndpoint;
    targeter.keepsEndpoints = targeter.fillsInPlace && (trial % 2 == 1 || keepsEveryEndpoint);
    targeter.keepsEveryEndpoint = keepsEveryEndpoint;
    const BSONObj command = generateCommand(random, static_cast<int>(ranges.size()), shape);
    const std::string ns = random() % 8 == 0 ? "test.system.indexes" : "test.c";
    SCOPED_TRACE(command.toString() + " on " + ns +
                 (targeter.keepsEndpoints ? ", kept or in place" : targeter.fillsInPlace ? ", in place" : ""));
    const auto request = cluster_write_test::requestFromCommand(command, ns);

    BatchWriteOp batchOp;
    batchOp.initClientRequest(request.get());
    // How many children each write op was given by the rounds before.
    std::vector<std::size_t> numEarlierChildren(request->sizeWriteOps());
    const auto countChildren = [&](const ExpectedBatches& grouped) {
        for (const auto& [endpoint, refs] : grouped) {
            for (const auto& [index, child] : refs)
                numEarlierChildren[index]++;
        }
    };
    bool recordTargetErrors = false;
    bool shardFailed = false;
    for (int round = 0; !batchOp.isFinished(); round++) {
        ASSERT_LT(round, 1000);
        ASSERT_FALSE(shardFailed);
        ASSERT_FALSE(plainFinished(batchOp, *request));
        ExpectedBatches expected;
        ExpectedBatches calledOff;
        const Status expectedStatus =
            plainRound(batchOp, *request, targeter, recordTargetErrors, &expected, &calledOff);
        OwnedWriteBatches batches;
        const Status status = batchOp.targetBatch(targeter, recordTargetErrors, &batches);
        ASSERT_EQ(status.code(), expectedStatus.code()) << status.reason();
        ASSERT_NO_FATAL_FAILURE(expectOwnershipKnown(batchOp, *request));
        if (!status.isOK()) {
            EXPECT_TRUE(batches.empty());
            for (int i = 0; i < static_cast<int>(request->sizeWriteOps()); i++)
                EXPECT_NE(batchOp.writeOpAt(i).getWriteState(), WriteOpState_Pending) << i;
            countChildren(calledOff);
            recordTargetErrors = true;
            continue;
        }
        ASSERT_NO_FATAL_FAILURE(expectPlainBatches(batchOp, batches, expected));
        // A write op targeted again keeps every child of the rounds before
        // as its history, beside the children of this round.
        std::map<int, std::size_t> numChildrenNow;
        for (const auto& [endpoint, refs] : expected) {
            for (const auto& [index, child] : refs)
                numChildrenNow[index]++;
        }
        for (const auto& [index, numChildren] : numChildrenNow) {
            EXPECT_EQ(batchOp.writeOpAt(index).history().size(), numEarlierChildren[index]) << "write op " << index;
            EXPECT_EQ(batchOp.writeOpAt(index).children().size(), numChildren) << "write op " << index;
        }
        countChildren(expected);
        if (noteFailures)
            shardFailed = noteGenerated(random, batches, &batchOp);
        else
            noteAllApplied(batches, &batchOp);
        ASSERT_NO_FATAL_FAILURE(expectOwnershipKnown(batchOp, *request));
        recordTargetErrors = false;
    }
    EXPECT_TRUE(shardFailed || plainFinished(batchOp, *request));
    if (mostTargetedAtOnce)
        *mostTargetedAtOnce = std::max(*mostTargetedAtOnce, targeter.mostTargetedAtOnce);
}

TEST(BatchWriteOpTest, RoundsGroupWritesByEndpointAsAnOrderedMapDoes) {
    std::mt19937 random(1066);
    for (int trial = 0; trial < 400; trial++)
        ASSERT_NO_FATAL_FAILURE(expectRoundsOfThePlainRoad(random, trial, kShardNames, false));
}

// The same over short shard names, which the batches of a round are put in
// order by as whole words, unless one ends in a zero byte; with batches
// that fail for some of their writes, so that write ops return to Ready
// or finish with an error, as the plain road reads them, and a few that
// fail at their shard, which ends the batch.
TEST(BatchWriteOpTest, RoundsOverShortShardNamesGroupAsAnOrderedMapDoes) {
    std::mt19937 random(1215);
    for (int trial = 0; trial < 400; trial++)
        ASSERT_NO_FATAL_FAILURE(expectRoundsOfThePlainRoad(random, trial, kShortShardNames, true));
}

// The same with a targeter that keeps the endpoint of every insert it can
// target, so that the ready inserts of an unordered round are targeted many
// at once, each call stopped by an insert that cannot be targeted; the
// later rounds target the writes that failed with a stale version.
TEST(BatchWriteOpTest, InsertsTargetedManyAtOnceGroupAsThePlainRoadDoes) {
    std::mt19937 random(1415);
    std::size_t mostTargetedAtOnce = 0;
    for (int trial = 0; trial < 50; trial++) {
        ASSERT_NO_FATAL_FAILURE(
            expectRoundsOfThePlainRoad(random, trial, kShortShardNames, true, true, &mostTargetedAtOnce));
    }
    EXPECT_GT(mostTargetedAtOnce, 16u);
}

// The same over commands of hundreds of inserts, more than the targeter is
// handed in one call, few of which cannot be targeted: a round gathers its
// ready inserts call after call, most calls target every insert they are
// handed, and a few are stopped by an insert that cannot be targeted.
// TELVO_DIFFERENTIAL_CASES sets the number of commands.
TEST(BatchWriteOpTest, LongInsertRoundsTargetedCallAfterCallGroupAsThePlainRoadDoes) {
    std::mt19937 random(1565);
    std::size_t mostTargetedAtOnce = 0;
    const int numTrials = unittest::differentialCases(24);
    for (int trial = 0; trial < numTrials; trial++) {
        ASSERT_NO_FATAL_FAILURE(expectRoundsOfThePlainRoad(random, trial, kShortShardNames, true, true,
                                                           &mostTargetedAtOnce, GeneratedWrites{200, 900, 400}));
    }
    EXPECT_GT(mostTargetedAtOnce, 128u);
}

// The write command the plain road sends for the writes refs of the client's
// request to endpoint: the client's writes in that order, its write concern
// with an unacknowledged "w" raised to 1, its "ordered", and the endpoint.
BSONObj plainShardCommand(const BatchedCommandRequest& client, const ShardEndpoint& endpoint,
                          const BatchWriteRefs& refs) {
    BatchedCommandRequest request(client.getBatchType());
    request.setNS(client.getNS());
    for (const auto& [index, child] : refs) {
        if (client.getBatchType() == BatchedCommandRequest::BatchType_Insert) {
            request.getInsertRequest()->addToDocuments(client.getInsertRequest()->getDocumentsAt(index));
        } else {
            auto update = std::make_unique<BatchedUpdateDocument>();
            client.getUpdateRequest()->getUpdatesAt(index)->cloneTo(update.get());
            request.getUpdateRequest()->addToUpdates(update.release());
        }
    }
    if (client.isWriteConcernSet()) {
        BSONObjBuilder writeConcern;
        for (BSONObjIterator it(client.getWriteConcern()); it.hasMore();) {
            const BSONElement element = it.next();
            if (element.fieldNameSlice() == "w" && element.isNumber() && element.numberDouble() == 0.0)
                writeConcern.append("w", 1);
            else
                writeConcern.append(element);
        }
        request.setWriteConcern(writeConcern.obj());
    }
    request.setOrdered(client.getOrdered());
    auto metadata = std::make_unique<BatchedRequestMetadata>();
    metadata->setShardName(endpoint.shardName);
    metadata->setShardVersion(endpoint.shardVersion);
    metadata->setSession(0);
    request.setMetadata(metadata.release());
    return request.toBSON();
}

// The command with a write concern from a small table, or none.
BSONObj withGeneratedWriteConcern(std::mt19937& random, const BSONObj& command) {
    static const std::array<const char*, 6> kWriteConcerns = {
        "", "{w: 0}", "{w: 1}", "{w: 'majority', wtimeout: 100}", "{j: true, w: 0.0}", "{w: 0, j: false}"};
    const char* const writeConcern = kWriteConcerns[random() % kWriteConcerns.size()];
    if (!*writeConcern)
        return command;
    BSONObjBuilder builder;
    builder.appendElements(command);
    builder.append("writeConcern", fromjson(writeConcern));
    return builder.obj();
}

// Every child command of a generated batch, over generated chunk maps, is
// byte for byte the one the plain road builds for the plain road's
// grouping; a round called off by a targeting failure leaves each write
// grouped before it Ready, with its child cancelled for the failure's
// reason and carrying its endpoint. TELVO_DIFFERENTIAL_CASES sets the
// number of batches.
TEST(BatchWriteOpTest, ChildCommandsAreThoseOfThePlainRoad) {
    std::mt19937 random(1215);
    int numCommands = 0;
    int numCalledOff = 0;
    const int numTrials = unittest::differentialCases(150);
    for (int trial = 0; trial < numTrials; trial++) {
        const std::vector<FakeRange> ranges = generateRanges(random);
        FakeTargeter targeter("test.c", ranges);
        targeter.fillsInPlace = random() % 2 == 0;
        targeter.keepsEndpoints = targeter.fillsInPlace && trial % 2 == 1;
        const BSONObj command =
            withGeneratedWriteConcern(random, generateCommand(random, static_cast<int>(ranges.size())));
        SCOPED_TRACE(command.toString() +
                     (targeter.keepsEndpoints ? ", kept or in place" : targeter.fillsInPlace ? ", in place" : ""));
        const auto request = cluster_write_test::requestFromCommand(command, "test.c");

        BatchWriteOp batchOp;
        batchOp.initClientRequest(request.get());
        bool recordTargetErrors = false;
        for (int round = 0; !batchOp.isFinished(); round++) {
            ASSERT_LT(round, 1000);
            ExpectedBatches expected;
            ExpectedBatches calledOff;
            const Status expectedStatus =
                plainRound(batchOp, *request, targeter, recordTargetErrors, &expected, &calledOff);
            OwnedWriteBatches batches;
            const Status status = batchOp.targetBatch(targeter, recordTargetErrors, &batches);
            ASSERT_EQ(status.code(), expectedStatus.code()) << status.reason();
            if (!status.isOK()) {
                for (const auto& [endpoint, refs] : calledOff) {
                    for (const auto& [index, child] : refs) {
                        const WriteOp& writeOp = batchOp.writeOpAt(index);
                        EXPECT_EQ(writeOp.getWriteState(), WriteOpState_Ready) << index;
                        EXPECT_TRUE(writeOp.children().empty()) << index;
                        const std::span<const ChildWriteOp> history = writeOp.history();
                        ASSERT_FALSE(history.empty()) << index;
                        const ChildWriteOp& cancelled = history.back();
                        EXPECT_EQ(cancelled.state, WriteOpState_Cancelled) << index;
                        ASSERT_TRUE(writeOp.childError(cancelled)) << index;
                        EXPECT_EQ(writeOp.childError(cancelled)->getErrMessage(), status.reason()) << index;
                        ASSERT_TRUE(cancelled.endpoint) << index;
                        EXPECT_EQ(endpointText(*cancelled.endpoint), endpointText(endpoint)) << index;
                        numCalledOff++;
                    }
                }
                recordTargetErrors = true;
                continue;
            }
            ASSERT_EQ(batches.size(), expected.size());
            auto wanted = expected.begin();
            for (const OwnedWriteBatch& batch : batches) {
                BatchedCommandRequest childRequest(request->getBatchType());
                batchOp.buildBatchRequest(*batch, &childRequest);
                const BSONObj built = childRequest.toBSON();
                const BSONObj plain = plainShardCommand(*request, wanted->first, wanted->second);
                EXPECT_TRUE(built.binaryEqual(plain)) << built.toString() << " against " << plain.toString();
                numCommands++;
                ++wanted;
            }
            noteAllApplied(batches, &batchOp);
            recordTargetErrors = false;
        }
    }
    // The generated batches reach both checks.
    EXPECT_GT(numCommands, numTrials);
    EXPECT_GT(numCalledOff, numTrials / 8);
}

// A round over hundreds of endpoints, through every growth of the tables
// that find their batches, groups its writes as the plain road does, with
// endpoints written in place and with some kept by the targeter; the
// endpoints share shard names and versions pairwise.
// An unordered insert into test.c of count documents {_id: i, x: xOf(i)},
// xOf called in order.
template <typename XOf>
std::unique_ptr<BatchedCommandRequest> unorderedInserts(int count, const XOf& xOf) {
    BSONObjBuilder command;
    command.append("insert", "c");
    BSONArrayBuilder documents(command.subarrayStart("documents"));
    for (int i = 0; i < count; i++)
        documents.append(BSONObjBuilder().append("_id", i).append("x", xOf(i)).obj());
    documents.done();
    command.appendBool("ordered", false);
    return cluster_write_test::requestFromCommand(command.obj(), "test.c");
}

// One round of 1,500 unordered inserts over ranges, with a targeter that
// writes their endpoints in place and with one that points at the
// endpoints it keeps, groups as the plain road does, into more than 256
// batches.
void expectARoundOfThePlainRoad(const std::vector<FakeRange>& ranges) {
    for (const bool keepsEndpoints : {false, true}) {
        SCOPED_TRACE(keepsEndpoints ? "kept or in place" : "in place");
        FakeTargeter targeter("test.c", ranges);
        targeter.fillsInPlace = true;
        targeter.keepsEndpoints = keepsEndpoints;
        std::mt19937 random(1356);
        const auto request = unorderedInserts(1500, [&](int) {
            return static_cast<int>(random() % (10 * ranges.size()));
        });

        BatchWriteOp batchOp;
        batchOp.initClientRequest(request.get());
        ExpectedBatches expected;
        ASSERT_TRUE(plainRound(batchOp, *request, targeter, false, &expected).isOK());
        OwnedWriteBatches batches;
        ASSERT_TRUE(batchOp.targetBatch(targeter, false, &batches).isOK());
        ASSERT_GT(expected.size(), 256u);
        ASSERT_NO_FATAL_FAILURE(expectPlainBatches(batchOp, batches, expected));
        noteAllApplied(batches, &batchOp);
        EXPECT_TRUE(batchOp.isFinished());
    }
}

TEST(BatchWriteOpTest, ARoundOverHundredsOfEndpointsGroupsAsThePlainRoadDoes) {
    std::vector<FakeRange> ranges;
    for (int i = 0; i < 300; i++)
        ranges.push_back({i * 10, i % 2 == 0 ? "A" : "shard0001-with-a-long-name",
                          ChunkVersion(1 + i / 2, 0, cluster_write_test::kTestEpoch)});
    expectARoundOfThePlainRoad(ranges);
}

// The same over short shard names, whose endpoints differ in one byte of
// the name, in two bytes of the major version and in the minor, or by the
// epoch alone.
TEST(BatchWriteOpTest, ARoundOverHundredsOfEndpointsOfShortNamesGroupsAsThePlainRoadDoes) {
    const std::vector<std::string> names = {"sh0", "sh1", "shard01", "\xff" "b", ""};
    const OID otherEpoch = OID::from("\x0c\x0b\x0a\x09\x08\x07\x06\x05\x04\x03\x02\x01");
    std::vector<FakeRange> ranges;
    for (int i = 0; i < 600; i++) {
        const int block = i / static_cast<int>(names.size());
        ranges.push_back({i * 10, names[i % names.size()],
                          ChunkVersion(1 + 37 * (block / 2), (block / 2) % 3,
                                       block % 2 == 0 ? cluster_write_test::kTestEpoch : otherEpoch)});
    }
    expectARoundOfThePlainRoad(ranges);
}

// The batches of a round still held when the next round is targeted keep
// their endpoints and writes while that round's batches are made, and a
// round after every batch was freed makes its batches as the first did.
TEST(BatchWriteOpTest, BatchesHeldPastTheirRoundKeepTheirWrites) {
    std::vector<FakeRange> ranges;
    for (int i = 0; i < 40; i++)
        ranges.push_back({i * 10, "shard" + std::to_string(i % 4), ChunkVersion(1 + i, 0, cluster_write_test::kTestEpoch)});
    FakeTargeter targeter("test.c", ranges);
    const auto request = unorderedInserts(400, [](int i) { return (i * 37) % 400; });
    // Each batch's endpoint and the write ops of its writes.
    const auto describe = [](const OwnedWriteBatches& batches) {
        std::vector<std::pair<std::string, std::vector<int>>> described;
        for (const OwnedWriteBatch& batch : batches) {
            std::vector<int> indexes;
            for (const TargetedWrite& write : batch->getWrites())
                indexes.push_back(write.writeOpRef.writeOpIndex);
            described.emplace_back(endpointText(batch->getEndpoint()), indexes);
        }
        return described;
    };
    // Every batch but the last fails to reach its shard, which returns its
    // writes to Ready; the last is applied.
    WriteErrorDetail unreachable;
    unreachable.setErrCode(ErrorCode::HostUnreachable);
    unreachable.setErrMessage("unreachable");
    const auto noteAllButLastFailed = [&](const OwnedWriteBatches& batches, BatchWriteOp* batchOp) {
        for (std::size_t i = 0; i + 1 < batches.size(); i++)
            batchOp->noteBatchError(*batches[i], unreachable);
        noteApplied(*batches.back(), batchOp);
    };

    BatchWriteOp batchOp;
    batchOp.initClientRequest(request.get());
    OwnedWriteBatches held;
    ASSERT_TRUE(batchOp.targetBatch(targeter, false, &held).isOK());
    ASSERT_EQ(held.size(), ranges.size());
    const auto heldBefore = describe(held);
    noteAllButLastFailed(held, &batchOp);

    OwnedWriteBatches second;
    ASSERT_TRUE(batchOp.targetBatch(targeter, false, &second).isOK());
    ASSERT_EQ(second.size(), ranges.size() - 1);
    EXPECT_EQ(describe(held), heldBefore);
    held.clear();
    noteAllButLastFailed(second, &batchOp);
    auto wanted = describe(second);
    wanted.pop_back();
    second.clear();

    OwnedWriteBatches third;
    ASSERT_TRUE(batchOp.targetBatch(targeter, false, &third).isOK());
    EXPECT_EQ(describe(third), wanted);
    noteAllApplied(third, &batchOp);
    EXPECT_TRUE(batchOp.isFinished());
}

// A shard's write errors reach the writes they name wherever those stand in
// a batch longer than the noting looks ahead, also when listed out of
// order; of two for one write the first listed holds.
TEST(BatchWriteOpTest, WriteErrorsOfALongBatchReachTheirWrites) {
    FakeTargeter targeter("test.c", {{0, "A", ChunkVersion(1, 0, cluster_write_test::kTestEpoch)}});
    constexpr int kWrites = 30;
    const auto request = unorderedInserts(kWrites, [](int i) { return i; });

    BatchWriteOp batchOp;
    batchOp.initClientRequest(request.get());
    OwnedWriteBatches batches;
    ASSERT_TRUE(batchOp.targetBatch(targeter, false, &batches).isOK());
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches.front()->getWrites().size(), static_cast<std::size_t>(kWrites));
    BatchedCommandResponse response;
    std::string errMsg;
    ASSERT_TRUE(response.parseBSON(fromjson("{ok: 1, n: 25, writeErrors: ["
                                            "{index: 29, code: 11000, errmsg: 'e29'}, {index: 0, code: 11000, errmsg: 'e0'}, "
                                            "{index: 22, code: 11000, errmsg: 'e22'}, {index: 5, code: 11000, errmsg: 'e5'}, "
                                            "{index: 21, code: 11000, errmsg: 'e21'}, {index: 22, code: 11000, errmsg: 'x22'}]}"),
                                   &errMsg))
        << errMsg;
    batchOp.noteBatchResponse(*batches.front(), response, nullptr);

    ASSERT_TRUE(batchOp.isFinished());
    const std::map<int, std::string> failed = {{0, "e0"}, {5, "e5"}, {21, "e21"}, {22, "e22"}, {29, "e29"}};
    for (int i = 0; i < kWrites; i++) {
        const WriteOp& writeOp = batchOp.writeOpAt(i);
        const auto error = failed.find(i);
        if (error == failed.end()) {
            EXPECT_EQ(writeOp.getWriteState(), WriteOpState_Completed) << i;
            continue;
        }
        ASSERT_EQ(writeOp.getWriteState(), WriteOpState_Error) << i;
        EXPECT_EQ(writeOp.getOpError().getIndex(), i);
        EXPECT_EQ(writeOp.getOpError().getErrMessage(), error->second);
    }
}

// A batch whose inserts each reach one shard and are applied is known to
// own nothing in its write ops; one whose shard failed a write, or failed
// the whole batch, may.
TEST(BatchWriteOpTest, WriteOpsAreKnownToOwnNothingUntilAShardFails) {
    struct Case {
        const char* reply;
        bool mayOwn;
    };
    const Case cases[] = {
        {"{ok: 1, n: 4}", false},
        {"{ok: 1, n: 3, writeErrors: [{index: 2, code: 11000, errmsg: 'dup'}]}", true},
        {"{ok: 0, code: 6, errmsg: 'unreachable'}", true},
    };
    FakeTargeter targeter("test.c", {{0, "A", ChunkVersion(1, 0, cluster_write_test::kTestEpoch)}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        const auto request = unorderedInserts(4, [](int i) { return i; });
        BatchWriteOp batchOp;
        batchOp.initClientRequest(request.get());
        OwnedWriteBatches batches;
        ASSERT_TRUE(batchOp.targetBatch(targeter, false, &batches).isOK());
        ASSERT_EQ(batches.size(), 1u);
        EXPECT_FALSE(batchOp.writeOpsMayOwn());
        BatchedCommandResponse response;
        std::string errMsg;
        ASSERT_TRUE(response.parseBSON(fromjson(c.reply), &errMsg)) << errMsg;
        batchOp.noteBatchResponse(*batches.front(), response, nullptr);
        EXPECT_EQ(batchOp.writeOpsMayOwn(), c.mayOwn);
        ASSERT_NO_FATAL_FAILURE(expectOwnershipKnown(batchOp, *request));
    }
}

}  // namespace
}  // namespace batch_write_op_test
}  // namespace telvo
