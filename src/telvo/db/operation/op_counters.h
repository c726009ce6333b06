// The process-wide request counters: one atomic counter per kind of request,
// incremented by the request dispatcher, the command dispatcher and the
// write handlers from any thread, under whatever database lock the caller
// holds. Each counter is 64 bits wide, so that it never turns negative in a
// long-running process; a report shows each count as a 32-bit integer while
// it fits one, and as a 64-bit integer beyond.
#pragma once

#include <atomic>

#include "telvo/bson/bsonobj.h"

namespace telvo {

class OpCounters {
public:
    void gotInserts(long long n) {
        _insert.fetch_add(n, std::memory_order_relaxed);
    }
    void gotInsert() {
        gotInserts(1);
    }
    void gotQuery() {
        _query.fetch_add(1, std::memory_order_relaxed);
    }
    void gotUpdate() {
        _update.fetch_add(1, std::memory_order_relaxed);
    }
    void gotDelete() {
        _delete.fetch_add(1, std::memory_order_relaxed);
    }
    void gotGetMore() {
        _getmore.fetch_add(1, std::memory_order_relaxed);
    }
    void gotCommand() {
        _command.fetch_add(1, std::memory_order_relaxed);
    }

    // Counts one request by its wire operation code (an insert counts
    // nothing: inserts are counted per document); an unknown code is
    // logged. One call in 128 first runs resetIfWrapped.
    void gotOp(int op, bool isCommand);
    // Sets every counter to 0 when one exceeds 2^30; each reset is its own
    // atomic step.
    void resetIfWrapped();

    // {insert, query, update, delete, getmore, command}, each read on its
    // own.
    BSONObj getObj() const;

    long long insert() const {
        return _insert.load(std::memory_order_relaxed);
    }
    long long query() const {
        return _query.load(std::memory_order_relaxed);
    }
    long long update() const {
        return _update.load(std::memory_order_relaxed);
    }
    long long deleted() const {
        return _delete.load(std::memory_order_relaxed);
    }
    long long getmore() const {
        return _getmore.load(std::memory_order_relaxed);
    }
    long long command() const {
        return _command.load(std::memory_order_relaxed);
    }

private:
    std::atomic<long long> _insert{0};
    std::atomic<long long> _query{0};
    std::atomic<long long> _update{0};
    std::atomic<long long> _delete{0};
    std::atomic<long long> _getmore{0};
    std::atomic<long long> _command{0};
};

// Requests from clients.
extern OpCounters globalOpCounters;
// Operations applied by replication.
extern OpCounters replOpCounters;

}  // namespace telvo
