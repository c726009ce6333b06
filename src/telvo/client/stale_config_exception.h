// StaleConfigException: a request was made with an outdated chunk version of
// a sharded collection. It carries the namespace and both versions; the
// send-side variant (code 13388) is what a shard throws when a request's
// version does not match its own, which the request layer turns into a
// stale-configuration reply. Thrown and caught like every exception of the
// family; copied freely.
#pragma once

#include <sstream>
#include <string>

#include "telvo/client/chunk_version.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

class StaleConfigException : public AssertionException {
public:
    StaleConfigException(const std::string& ns,
                         const std::string& raw,
                         int code,
                         const ChunkVersion& received,
                         const ChunkVersion& wanted,
                         bool justConnection = false)
        : AssertionException(messageFor(raw, code, ns, received, wanted), code),
          _justConnection(justConnection),
          _ns(ns),
          _received(received),
          _wanted(wanted) {}

    void writeKindPrefix(std::stringstream& ss) const override {
        ss << "stale sharding config exception: ";
    }

    bool justConnection() const {
        return _justConnection;
    }
    const std::string& getns() const {
        return _ns;
    }
    const ChunkVersion& getVersionReceived() const {
        return _received;
    }
    const ChunkVersion& getVersionWanted() const {
        return _wanted;
    }

private:
    static std::string messageFor(const std::string& raw, int code, const std::string& ns,
                                  const ChunkVersion& received, const ChunkVersion& wanted) {
        return raw + " ( ns : " + ns + ", received : " + received.toString() + ", wanted : " +
            wanted.toString() + ", " + (code == kSendStaleConfigCode ? "send" : "recv") + " )";
    }

protected:
    static constexpr int kSendStaleConfigCode = 13388;

private:
    bool _justConnection;
    std::string _ns;
    ChunkVersion _received;
    ChunkVersion _wanted;
};

class SendStaleConfigException : public StaleConfigException {
public:
    static constexpr int kCode = kSendStaleConfigCode;

    SendStaleConfigException(const std::string& ns,
                             const std::string& raw,
                             const ChunkVersion& received,
                             const ChunkVersion& wanted)
        : StaleConfigException(ns, raw, kCode, received, wanted) {}
};

}  // namespace telvo
