// Scoped connections: a pooled client connection tied to the lifetime of an
// object. AScopedConnection is the base of every such borrower and counts
// the borrowers alive in the process. ScopedDbConnection borrows from
// globalConnectionPool, by host text or by connection string; its owner
// hands the connection back with done once the work on it has completed. One
// destroyed while still holding a healthy connection logs that and closes
// the connection: a healthy connection reaches the pool only through done.
//
// A scoped connection is used by one thread; the live count is atomic and
// the pool does its own locking.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "telvo/client/connection_string.h"

namespace telvo {

class DBClientBase;

class AScopedConnection {
public:
    AScopedConnection() {
        liveCount.fetch_add(1);
    }
    virtual ~AScopedConnection() {
        liveCount.fetch_sub(1);
    }
    AScopedConnection(const AScopedConnection&) = delete;
    AScopedConnection& operator=(const AScopedConnection&) = delete;

    // The borrowed connection.
    virtual DBClientBase* get() = 0;
    // Gives the connection back.
    virtual void done() = 0;
    virtual std::string getHost() const = 0;
    // Whether a connection is held.
    virtual bool ok() = 0;

    // The scoped connections alive in the process ("numAScopedConnection").
    static std::atomic<std::uint32_t> liveCount;
};

class ScopedDbConnection : public AScopedConnection {
public:
    // Borrows a connection for host from globalConnectionPool (its failures
    // propagate) and applies socketTimeout (seconds, 0: none) to it.
    explicit ScopedDbConnection(const std::string& host, double socketTimeout = 0);
    // The same keyed by the string's text form.
    explicit ScopedDbConnection(const ConnectionString& host, double socketTimeout = 0);
    ~ScopedDbConnection() override;

    // UserException 13102 when none is held.
    DBClientBase* get() override;
    // UserException 11004 when none is held.
    DBClientBase& connection();
    DBClientBase* operator->();
    // UserException 11005 when none is held.
    DBClientBase& operator*();

    // Hands the connection back to the pool under the host; nothing when
    // none is held.
    void done() override;
    // Deletes the held connection, which closes it, without pooling it.
    void discard();

    std::string getHost() const override {
        return _host;
    }
    bool ok() override {
        return _conn != nullptr;
    }

    // Deletes every idle connection of globalConnectionPool.
    static void clearGlobalPool();

private:
    void applySocketTimeout();

    const std::string _host;
    DBClientBase* _conn;
    const double _socketTimeout;
};

}  // namespace telvo
