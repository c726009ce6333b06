// Health polling of the other members: ScopedConn, the one connection this
// server keeps to each member host, shared by heartbeats, elections,
// step-down requests and configuration fetches; the heartbeat request; and
// the health-poll task, one per other member, whose results reach the member
// records through the state manager's queue.
//
// Thread-safety: a ScopedConn holds its host's entry mutex for its whole
// life, so every use of one host's connection is serialised. The map of
// entries is guarded by "ScopedConn::mapMutex", taken before an entry's
// mutex and never while one is held.
#pragma once

#include <memory>
#include <string>

#include "telvo/bson/bsonobj.h"

namespace telvo {

class DBClientConnection;

class ScopedConn {
public:
    // The tag bit of a connection between members: it stays open when a
    // primary relinquishes and closes its client connections.
    static constexpr unsigned keepOpen = 1;

    // Takes the entry of hostText ("host:port"), creating it on first use,
    // and connects it when it is not connected.
    explicit ScopedConn(const std::string& hostText);
    ~ScopedConn();
    ScopedConn(const ScopedConn&) = delete;
    ScopedConn& operator=(const ScopedConn&) = delete;

    DBClientConnection* conn();
    // The socket time-out of the connection, in seconds.
    void setTimeout(int seconds);
    // Replaces the connection by a new one and connects it.
    void reconnect();

    struct ConnectionInfo;

private:
    bool connect();

    std::string _hostText;
    ConnectionInfo* _info;
};

// Sends a heartbeat request to memberFullName: true when it was sent and the
// reply, stored in result, has a true "ok". Connection errors are thrown.
bool requestHeartbeat(const std::string& setName,
                      const std::string& from,
                      const std::string& memberFullName,
                      BSONObj& result,
                      int myConfigVersion,
                      bool checkEmpty);

}  // namespace telvo
