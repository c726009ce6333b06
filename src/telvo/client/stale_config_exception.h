// StaleConfigException: a request was made with an outdated chunk version of
// a sharded collection. It carries the namespace and both versions: the one
// the request carried (received) and the one the other side holds (wanted).
// The send-side variant (code 13388) is what a shard throws when a request's
// version does not match its own, which the request layer turns into a
// stale-configuration reply; the receive-side variant (code 9996) is what a
// client throws when a reply carries that error document. Thrown and caught
// like every exception of the family (severe, not caused by the user);
// copied freely.
//
// Message: "<message> ( ns : <ns>, received : <v>, wanted : <v>, send|recv )",
// "send" when the code is 13388; the full text puts "stale sharding config
// exception: " in front.
#pragma once

#include <sstream>
#include <string>

#include "telvo/bson/bsonobj.h"
#include "telvo/client/chunk_version.h"
#include "telvo/foundation/assert_util.h"

namespace telvo {

class StaleConfigException : public AssertionException {
public:
    // Reads the namespace from the error document's "ns" when it is a String
    // (otherwise the namespace is empty and the message shows "<unknown>"),
    // and the versions under the prefixes "vReceived" and "vWanted"
    // (ChunkVersion::fromBSON of a document). Never fails on a malformed
    // document: what cannot be read gives empty versions.
    StaleConfigException(const std::string& raw, int code, const BSONObj& error, bool justConnection);

    StaleConfigException(const std::string& ns,
                         const std::string& raw,
                         int code,
                         const ChunkVersion& received,
                         const ChunkVersion& wanted,
                         bool justConnection = false);

    void writeKindPrefix(std::stringstream& ss) const override;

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

protected:
    static constexpr int kSendStaleConfigCode = 13388;
    static constexpr int kRecvStaleConfigCode = 9996;

private:
    // shownNs is the namespace as the message shows it.
    StaleConfigException(const std::string& ns,
                         const std::string& shownNs,
                         const std::string& raw,
                         int code,
                         const ChunkVersion& received,
                         const ChunkVersion& wanted,
                         bool justConnection);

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

class RecvStaleConfigException : public StaleConfigException {
public:
    static constexpr int kCode = kRecvStaleConfigCode;

    RecvStaleConfigException(const std::string& raw, const BSONObj& error, bool justConnection = false)
        : StaleConfigException(raw, kCode, error, justConnection) {}
    RecvStaleConfigException(const std::string& ns,
                             const std::string& raw,
                             const ChunkVersion& received,
                             const ChunkVersion& wanted,
                             bool justConnection)
        : StaleConfigException(ns, raw, kCode, received, wanted, justConnection) {}
};

}  // namespace telvo
