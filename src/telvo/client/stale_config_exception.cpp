/*
 * Builds the exception for an outdated chunk version, with all public constructors ending in one
 * private constructor that composes the message and stores the fields. The namespace travels
 * twice, once as stored and once as shown, because an error document without a usable one is
 * stored as empty but shown as "<unknown>".
 */
#include "telvo/client/stale_config_exception.h"

namespace telvo {

namespace {

// With raw "m", code 9996 and namespace "db.c" the text is "m ( ns : db.c, received : ..., wanted
// : ..., recv )". Any code other than 13388 is shown as "recv".
std::string staleConfigMessage(const std::string& raw,
                               int code,
                               const std::string& shownNs,
                               const ChunkVersion& received,
                               const ChunkVersion& wanted) {
    return raw + " ( ns : " + shownNs + ", received : " + received.toString() + ", wanted : " +
        wanted.toString() + ", " + (code == SendStaleConfigException::kCode ? "send" : "recv") + " )";
}

// The error document's "ns" when it is a String, else fallback.
std::string nsOr(const BSONObj& error, const char* fallback) {
    // A missing field and one of another type, such as the number 5, both end in the fallback.
    const BSONElement ns = error.getField("ns");
    return ns.type() == String ? ns.str() : std::string(fallback);
}

}  // namespace

StaleConfigException::StaleConfigException(const std::string& raw,
                                           int code,
                                           const BSONObj& error,
                                           bool justConnection)
    : StaleConfigException(nsOr(error, ""),
                           nsOr(error, "<unknown>"),
                           raw,
                           code,
                           ChunkVersion::fromBSON(error, "vReceived"),
                           ChunkVersion::fromBSON(error, "vWanted"),
                           justConnection) {}

// A namespace given by the caller is shown just as it is stored, even when it is empty.
StaleConfigException::StaleConfigException(const std::string& ns,
                                           const std::string& raw,
                                           int code,
                                           const ChunkVersion& received,
                                           const ChunkVersion& wanted,
                                           bool justConnection)
    : StaleConfigException(ns, ns, raw, code, received, wanted, justConnection) {}

// The base class is initialized before the members, so the message is built from the parameters;
// _ns, _received and _wanted do not exist yet at that point.
StaleConfigException::StaleConfigException(const std::string& ns,
                                           const std::string& shownNs,
                                           const std::string& raw,
                                           int code,
                                           const ChunkVersion& received,
                                           const ChunkVersion& wanted,
                                           bool justConnection)
    : AssertionException(staleConfigMessage(raw, code, shownNs, received, wanted), code),
      _justConnection(justConnection),
      _ns(ns),
      _received(received),
      _wanted(wanted) {}

void StaleConfigException::writeKindPrefix(std::stringstream& ss) const {
    ss << "stale sharding config exception: ";
}

}  // namespace telvo
