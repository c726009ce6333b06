// IsSelfCommand: the internal command "_isSelf", which answers this
// process's own identifier, and the self detector behind
// HostAndPort::isSelf, which asks an address for its identifier and
// compares. The one object is static; it registers the command and the
// detector while static objects are constructed.
//
// An address counts as this server only when its port is the one this
// server listens on, the process runs a listener, one of the addresses the
// host resolves to is configured on an interface of this machine, and the
// server there answers our identifier. The probe never authenticates: it
// must not hand credentials to whatever answers on that port, and "_isSelf"
// needs no privilege. Definite answers are cached per "host:port" for the
// life of the process; failures to resolve or to connect are not.
//
// Thread-safety: run and isSelf may be called from any thread; one mutex
// guards the identifier's generation and the cache, and is never held
// while connecting.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "telvo/bson/oid.h"
#include "telvo/db/commands/commands.h"
#include "telvo/foundation/mutex.h"

namespace telvo {

class HostAndPort;

class IsSelfCommand final : public Command {
public:
    IsSelfCommand();

    void help(std::ostream& help) const override;
    // Any client may ask.
    void addRequiredPrivileges(const std::string&, const BSONObj&, std::vector<Privilege>*) override {}
    bool run(const std::string& dbname, BSONObj& cmdObj, int options, std::string& errmsg,
             BSONObjBuilder& result, bool fromRepl) override;

    // The identifier, generated on first use and never changed.
    OID selfId();
    bool isSelf(const HostAndPort& address);

    // The cached answer for "host:port", if any, and forgetting them all;
    // for tests, which share one process.
    std::optional<bool> cachedAnswerForTest(const std::string& key);
    void forgetAnswersForTest();

    static IsSelfCommand& instance();

private:
    OID _selfId;
    mutex _cacheLock{"IsSelfCommand::_cacheLock"};
    std::map<std::string, bool> _answerCache;
};

}  // namespace telvo
