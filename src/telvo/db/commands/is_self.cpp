/*
 * Decides whether an address is this server by going from cheap checks to costly ones: the port,
 * the cache, a running listener, the local interfaces, and last a connection that asks for the
 * identifier. The command's reply and the detector's comparison both come from selfId on the one
 * static object. Its constructor installs the detector, so that object must exist before an
 * address is asked about.
 */
#include "telvo/db/commands/is_self.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <vector>

#include "telvo/bson/bsonobjbuilder.h"
#include "telvo/client/dbclient_connection.h"
#include "telvo/logger/log.h"
#include "telvo/platform/interface_addresses.h"
#include "telvo/util/net/hostandport.h"
#include "telvo/util/net/listen.h"
#include "telvo/util/options/server_options.h"

namespace telvo {
namespace {

bool isSelfThroughCommand(const HostAndPort& address) {
    return IsSelfCommand::instance().isSelf(address);
}

// The host text a resolver takes: a bracketed IPv6 literal loses its brackets.
std::string resolvableHost(const std::string& host) {
    // "[::1]" becomes "::1". The size check also keeps front and back from being called on an
    // empty string.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

// Whether one of the addresses host resolves to is configured on an
// interface of this machine. Nothing: the host does not resolve now.
std::optional<bool> resolvesToThisMachine(const std::string& host) {
    const std::vector<std::string> resolved = platform::resolveHostAddresses(resolvableHost(host));
    if (resolved.empty())
        return std::nullopt;
    const std::vector<std::string> local = platform::localInterfaceAddresses();
    // Addresses are compared as text, and one match among several resolved addresses is enough.
    return std::any_of(resolved.begin(), resolved.end(), [&](const std::string& address) {
        return std::find(local.begin(), local.end(), address) != local.end();
    });
}

}  // namespace

IsSelfCommand::IsSelfCommand() : Command("_isSelf", {.lock = LockType::kNone, .slaveOk = true}) {
    setSelfDetector(&isSelfThroughCommand);
}

IsSelfCommand& IsSelfCommand::instance() {
    // Allocated once and not deleted, so code that runs during static destruction still finds the
    // object.
    static IsSelfCommand* const command = new IsSelfCommand();
    return *command;
}

void IsSelfCommand::help(std::ostream& help) const {
    help << "{ _isSelf : 1 } INTERNAL ONLY";
}

bool IsSelfCommand::run(const std::string&, BSONObj&, int, std::string&, BSONObjBuilder& result, bool) {
    result.append("id", selfId());
    return true;
}

OID IsSelfCommand::selfId() {
    mutex::Guard lock(_cacheLock);
    // A default OID marks the identifier as not yet generated. Test and generation share one lock,
    // so two first callers get the same value.
    if (_selfId == OID())
        _selfId.init();
    return _selfId;
}

std::optional<bool> IsSelfCommand::cachedAnswerForTest(const std::string& key) {
    mutex::Guard lock(_cacheLock);
    const auto cached = _answerCache.find(key);
    return cached == _answerCache.end() ? std::nullopt : std::optional<bool>(cached->second);
}

void IsSelfCommand::forgetAnswersForTest() {
    mutex::Guard lock(_cacheLock);
    _answerCache.clear();
}

bool IsSelfCommand::isSelf(const HostAndPort& address) {
    const int port = address.port();
    if (port != serverGlobalParams.port)
        return false;
    const std::string key = address.host() + ":" + std::to_string(port);
    {
        // The lock covers just the lookup. Two threads that miss together may both probe, and the
        // later one overwrites the entry.
        mutex::Guard lock(_cacheLock);
        const auto cached = _answerCache.find(key);
        if (cached != _answerCache.end())
            return cached->second;
    }
    // Returned without caching, so the same address can be probed once a listener runs.
    if (!Listener::anyListening())
        return false;

    bool answer = false;
    try {
        const std::optional<bool> local = resolvesToThisMachine(address.host());
        if (!local)
            return false;
        if (*local) {
            const OID myId = selfId();
            DBClientConnection conn(false, nullptr, 0);
            std::string errmsg;
            if (!conn.connect(HostAndPort(key), errmsg))
                return false;
            BSONObj reply;
            // The type is checked before oid() reads the value, so a reply with no usable id
            // counts as not self.
            answer = conn.simpleCommand("admin", &reply, "_isSelf") && reply.getField("id").type() == ObjectId &&
                     reply.getField("id").oid() == myId;
        }
    } catch (const std::exception& e) {
        warning() << "could't check isSelf (" << key << ") " << e.what();
        return false;
    }
    mutex::Guard lock(_cacheLock);
    _answerCache[key] = answer;
    return answer;
}

namespace {
// Registers the command and the detector with the static objects.
IsSelfCommand& isSelfCommandObject = IsSelfCommand::instance();
}  // namespace

}  // namespace telvo
