// In-process fakes of the batch executor's collaborators, for tests only.
//
// FakeTargeter routes by the shard key "x" over ranges: each range [min,
// next min) lives on one shard with a version; a write without "x" goes to
// every shard (an insert without it cannot be targeted). Its ranges can be
// replaced, it can write an insert's endpoint in place, point at the one it
// keeps for the range (for an odd key) or write it in place (for an even
// one, unless it keeps every one), or take the default roads there, and it
// counts the notes and refreshes it received and the most inserts it
// targeted in one call.
// FakeResolver maps a shard name to the host "<name>:1" unless told it is
// unknown. FakeDispatch answers each command with the reply its handler
// computes for (host, db, command), recording every command, and can fail
// a host's send. One thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/bson/json.h"
#include "telvo/client/batched_command_request.h"
#include "telvo/foundation/error_codes.h"
#include "telvo/foundation/status_with.h"
#include "telvo/s/cluster_write/multi_command_dispatch.h"
#include "telvo/s/cluster_write/ns_targeter.h"

namespace telvo::cluster_write_test {

struct FakeRange {
    int min;
    std::string shard;
    ChunkVersion version;
};

class FakeTargeter : public NSTargeter {
public:
    FakeTargeter(const std::string& ns, std::vector<FakeRange> ranges) : _nss(ns) {
        setRanges(std::move(ranges));
    }

    const NamespaceString& getNS() const override {
        return _nss;
    }
    Status targetInsert(const BSONObj& doc, std::unique_ptr<ShardEndpoint>* endpoint) const override {
        const BSONElement x = doc.getField("x");
        if (!x.isNumber())
            return Status(ErrorCode::ShardKeyNotFound, "no shard key in " + doc.toString());
        *endpoint = std::make_unique<ShardEndpoint>(rangeFor(x.numberInt()));
        return Status::OK();
    }
    // Written in place when fillsInPlace is set, else the default road.
    Status targetInsertInto(const BSONObj& doc, ShardEndpoint* endpoint, bool* targeted) const override {
        if (!fillsInPlace)
            return NSTargeter::targetInsertInto(doc, endpoint, targeted);
        *targeted = false;
        const BSONElement x = doc.getField("x");
        if (!x.isNumber())
            return Status(ErrorCode::ShardKeyNotFound, "no shard key in " + doc.toString());
        *endpoint = rangeFor(x.numberInt());
        *targeted = true;
        return Status::OK();
    }
    // The range's own endpoint for an odd key (or any, with
    // keepsEveryEndpoint) when keepsEndpoints is set, numbered by the
    // range's position, else the default road.
    Status targetInsertKept(const BSONObj& doc, ShardEndpoint* scratch, const ShardEndpoint** endpoint,
                            std::uint32_t* number) const override {
        const BSONElement x = doc.getField("x");
        if (!keepsEndpoints || !x.isNumber() || (x.numberInt() % 2 == 0 && !keepsEveryEndpoint))
            return NSTargeter::targetInsertKept(doc, scratch, endpoint, number);
        const std::size_t range = rangeIndexFor(x.numberInt());
        *endpoint = &_kept[range];
        *number = static_cast<std::uint32_t>(range);
        return Status::OK();
    }
    // The default road, noting the most inserts one call targeted.
    Status targetInsertsKept(std::span<const BSONObj* const> docs, ShardEndpoint* scratch,
                             const ShardEndpoint** endpoints, std::uint32_t* numbers,
                             std::size_t* numTargeted) const override {
        Status status = NSTargeter::targetInsertsKept(docs, scratch, endpoints, numbers, numTargeted);
        mostTargetedAtOnce = std::max(mostTargetedAtOnce, *numTargeted);
        return status;
    }
    Status targetUpdate(const BatchedUpdateDocument& updateDoc, OwnedEndpoints* endpoints) const override {
        return targetQuery(updateDoc.getQuery(), endpoints);
    }
    Status targetDelete(const BatchedDeleteDocument& deleteDoc, OwnedEndpoints* endpoints) const override {
        return targetQuery(deleteDoc.getQuery(), endpoints);
    }
    Status targetAll(OwnedEndpoints* endpoints) const override {
        return targetQuery(BSONObj(), endpoints);
    }
    void noteCouldNotTarget() override {
        couldNotTargetCount++;
    }
    void noteStaleResponse(const ShardEndpoint& endpoint, const BSONObj& staleInfo) override {
        staleNotes.emplace_back(endpoint.shardName, staleInfo.getOwned());
    }
    Status refreshIfNeeded(bool* wasChanged) override {
        refreshCount++;
        if (wasChanged)
            *wasChanged = refreshChanges;
        if (onRefresh)
            onRefresh(*this);
        return refreshStatus;
    }

    void setRanges(std::vector<FakeRange> ranges) {
        _ranges = std::move(ranges);
        _kept.clear();
        for (const FakeRange& range : _ranges)
            _kept.emplace_back(range.shard, range.version);
    }

    bool fillsInPlace = false;
    bool keepsEndpoints = false;
    bool keepsEveryEndpoint = false;
    mutable std::size_t mostTargetedAtOnce = 0;
    int couldNotTargetCount = 0;
    int refreshCount = 0;
    bool refreshChanges = false;
    Status refreshStatus = Status::OK();
    std::function<void(FakeTargeter&)> onRefresh;
    std::vector<std::pair<std::string, BSONObj>> staleNotes;

private:
    std::size_t rangeIndexFor(int x) const {
        std::size_t found = 0;
        for (std::size_t i = 0; i < _ranges.size(); i++) {
            if (_ranges[i].min <= x)
                found = i;
        }
        return found;
    }
    ShardEndpoint rangeFor(int x) const {
        return _kept[rangeIndexFor(x)];
    }
    Status targetQuery(const BSONObj& query, OwnedEndpoints* endpoints) const {
        const BSONElement x = query.getField("x");
        if (x.isNumber()) {
            endpoints->push_back(std::make_unique<ShardEndpoint>(rangeFor(x.numberInt())));
            return Status::OK();
        }
        std::map<std::string, ChunkVersion> shards;
        for (const FakeRange& range : _ranges)
            shards.emplace(range.shard, range.version);
        for (const auto& [name, version] : shards)
            endpoints->push_back(std::make_unique<ShardEndpoint>(name, version));
        return Status::OK();
    }

    NamespaceString _nss;
    std::vector<FakeRange> _ranges;
    // The endpoint of each range, in the ranges' order.
    std::vector<ShardEndpoint> _kept;
};

class FakeResolver : public ShardResolver {
public:
    Status chooseWriteHost(const std::string& shardName, ConnectionString* shardHost) const override {
        if (unknownShards.count(shardName))
            return Status(ErrorCode::ShardNotFound, "unknown shard name " + shardName);
        *shardHost = ConnectionString(HostAndPort(shardName, 1));
        return Status::OK();
    }

    std::set<std::string> unknownShards;
};

struct SentCommand {
    std::string host;
    std::string dbName;
    BSONObj command;
};

class FakeDispatch : public MultiCommandDispatch {
public:
    // The reply document of a command, or a failed status for it.
    using Handler = std::function<StatusWith<BSONObj>(const std::string& host, const std::string& dbName,
                                                      const BSONObj& command)>;

    explicit FakeDispatch(Handler handler) : _handler(std::move(handler)) {}

    void addCommand(const ConnectionString& endpoint, StringData dbName, const BSONSerializable& request) override {
        _queue.push_back(SentCommand{endpoint.toString(), dbName.toString(), request.toBSON().getOwned()});
    }
    void sendAll() override {
        sendAllCount++;
    }
    int numPending() const override {
        return static_cast<int>(_queue.size());
    }
    Status recvAny(ConnectionString* endpoint, BSONSerializable* response) override {
        const SentCommand command = _queue.front();
        _queue.pop_front();
        sent.push_back(command);
        std::string errMsg;
        *endpoint = ConnectionString::parse(command.host, errMsg);
        const StatusWith<BSONObj> reply = _handler(command.host, command.dbName, command.command);
        if (!reply.isOK())
            return reply.getStatus();
        if (!response->parseBSON(reply.getValue(), &errMsg) || !response->isValid(&errMsg))
            return Status(ErrorCode::FailedToParse, errMsg);
        return Status::OK();
    }

    int sendAllCount = 0;
    std::vector<SentCommand> sent;

private:
    Handler _handler;
    std::deque<SentCommand> _queue;
};

inline const OID kTestEpoch = OID::from("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c");

// A request parsed from a write command, on namespace ns.
inline std::unique_ptr<BatchedCommandRequest> requestFromCommand(const BSONObj& command,
                                                                 const std::string& ns = "test.c") {
    const StringData name = command.firstElement().fieldNameSlice();
    auto request = std::make_unique<BatchedCommandRequest>(
        name == "insert"   ? BatchedCommandRequest::BatchType_Insert
        : name == "update" ? BatchedCommandRequest::BatchType_Update
                           : BatchedCommandRequest::BatchType_Delete);
    std::string errMsg;
    EXPECT_TRUE(request->parseBSON(command, &errMsg)) << errMsg;
    request->setNS(ns);
    return request;
}

// The same from the command's JSON text.
inline std::unique_ptr<BatchedCommandRequest> parseRequest(const std::string& json,
                                                           const std::string& ns = "test.c") {
    return requestFromCommand(fromjson(json), ns);
}

// The number of writes in a write command document.
inline int numWritesIn(const BSONObj& command) {
    for (const char* list : {"documents", "updates", "deletes"}) {
        const BSONElement element = command.getField(list);
        if (element.type() == Array)
            return static_cast<int>(element.Obj().nFields());
    }
    return 0;
}

}  // namespace telvo::cluster_write_test
