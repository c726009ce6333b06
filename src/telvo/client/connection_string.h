// ConnectionString: a typed list of server addresses, parsed from the text a
// user or a configuration gives, printed back in one canonical form and
// compared. The forms of text:
//   host[:port]                    MASTER (one server)
//   a,b                            PAIR (two servers)
//   a,b,c                          SYNC (servers written in step)
//   setName/a[,b...]               SET (a named replica set and its seeds)
//   $text                          CUSTOM (opened only through a hook)
// Bad addresses propagate as HostAndPort's message assertions (13110, 13095);
// a malformed list is reported by parse as an INVALID string and a message.
// Broken invariants of a constructed string are internal assertions naming
// the field.
//
// A plain value: copies are independent, no locking.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "telvo/util/net/hostandport.h"

namespace telvo {

class DBClientBase;

class ConnectionString {
public:
    // Fixed to int, so that any number a caller converts is a value of the
    // type and typeToString can refuse it.
    enum ConnectionType : int { INVALID, MASTER, PAIR, SET, SYNC, CUSTOM };

    // An INVALID string: no servers, empty text and set name.
    ConnectionString() = default;

    // A MASTER string of that one server (CUSTOM when its host begins "$").
    explicit ConnectionString(const HostAndPort& server);

    // The servers read from the text; the type's invariants are checked.
    ConnectionString(ConnectionType type, const std::string& text, const std::string& setName);

    // The servers read from the text; a text naming no type gives MASTER for
    // one server, else favoredMultipleType, which must be SET or SYNC.
    ConnectionString(const std::string& text, ConnectionType favoredMultipleType);

    // The entry point for user-given text. On a malformed list returns an
    // INVALID string and sets errmsg to "invalid hostname [<text>]".
    static ConnectionString parse(const std::string& text, std::string& errmsg);

    static std::string typeToString(ConnectionType type);

    // The canonical text: for SET the set name and "/", then every server as
    // host:port (default ports written out), joined by ",".
    const std::string& toString() const {
        return _string;
    }
    bool isValid() const {
        return _type != INVALID;
    }
    ConnectionType type() const {
        return _type;
    }
    std::vector<HostAndPort> getServers() const {
        return _servers;
    }
    const std::string& getSetName() const {
        return _setName;
    }

    // Whether both name the same servers: SET by set name alone, PAIR and
    // SYNC in any order, CUSTOM by text, MASTER by its server.
    bool sameLogicalEndpoint(const ConnectionString& other) const;

    // Opens a client of the kind the type names (socketTimeout in seconds,
    // 0 for none): null with errmsg when it cannot connect. MASTER gives an
    // auto-reconnecting single-server connection; SET a replica-set
    // connection, or null with errmsg "connect failed to replica set <text>";
    // PAIR is refused with that errmsg; SYNC gives a SyncClusterConnection
    // (which keeps servers it could not reach and retries them on use);
    // INVALID throws 13421, CUSTOM 16335 (no connection hook is installed).
    std::unique_ptr<DBClientBase> connect(std::string& errmsg, double socketTimeout = 0) const;

private:
    void readServerList(std::string text);
    void finishInit();

    ConnectionType _type = INVALID;
    std::vector<HostAndPort> _servers;
    std::string _string;
    std::string _setName;
};

}  // namespace telvo
