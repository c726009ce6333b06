// The process-wide request counters: one atomic counter per kind of request,
// incremented by the request dispatcher and its write handlers from any
// thread, under whatever database lock the caller holds.
#pragma once

#include <atomic>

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

}  // namespace telvo
