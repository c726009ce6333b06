/*
 * Sorts requests by wire operation code into atomic counters and turns the counters into a BSON
 * report. gotOp hands each known code to the matching counting method, but adds nothing for an
 * insert, whose count is per document and comes through gotInserts. No lock is taken, so a report
 * built while other threads count can mix values from slightly different moments. Two separate
 * objects keep client requests and replicated operations apart.
 */
#include "telvo/db/operation/op_counters.h"

#include <cstdint>
#include <limits>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/logger/log.h"
#include "telvo/util/net/message.h"

namespace telvo {

namespace {

constexpr long long kWrapThreshold = 1LL << 30;
constexpr unsigned kWrapCheckInterval = 128;

// Paces the wrap check of gotOp; shared by every OpCounters.
std::atomic<unsigned> gotOpCalls{0};

// The comparison is made in 64 bits, so a count is narrowed only when it fits: 2147483647 goes in
// as a 32-bit integer, 2147483648 as a 64-bit one.
void appendOpCount(BSONObjBuilder& b, StringData name, long long count) {
    if (count <= std::numeric_limits<std::int32_t>::max())
        b.append(name, static_cast<int>(count));
    else
        b.append(name, count);
}

}  // namespace

OpCounters globalOpCounters;
OpCounters replOpCounters;

void OpCounters::gotOp(int op, bool isCommand) {
    if ((gotOpCalls.fetch_add(1, std::memory_order_relaxed) + 1) % kWrapCheckInterval == 0) {
        resetIfWrapped();
        gotOpCalls.fetch_add(1, std::memory_order_relaxed);
    }
    switch (op) {
        case dbUpdate:
            gotUpdate();
            break;
        case dbQuery:
            if (isCommand)
                gotCommand();
            else
                gotQuery();
            break;
        case dbGetMore:
            gotGetMore();
            break;
        case dbDelete:
            gotDelete();
            break;
        // These codes are known but have no counter here. They must be listed, or the default
        // branch would log a line for each such request.
        case dbInsert:
        case dbKillCursors:
        case opReply:
        case dbMsg:
            break;
        default:
            log() << "OpCounters::gotOp unknown op: " << op;
    }
}

void OpCounters::resetIfWrapped() {
    std::atomic<long long>* const counters[] = {&_insert, &_query, &_update, &_delete, &_getmore, &_command};
    bool wrapped = false;
    for (const auto* counter : counters)
        wrapped = wrapped || counter->load() > kWrapThreshold;
    if (!wrapped)
        return;
    for (auto* counter : counters)
        counter->exchange(0);
}

BSONObj OpCounters::getObj() const {
    BSONObjBuilder b;
    appendOpCount(b, "insert", insert());
    appendOpCount(b, "query", query());
    appendOpCount(b, "update", update());
    appendOpCount(b, "delete", deleted());
    appendOpCount(b, "getmore", getmore());
    appendOpCount(b, "command", command());
    return b.obj();
}

}  // namespace telvo
